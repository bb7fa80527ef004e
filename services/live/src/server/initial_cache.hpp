// The "initial" event of a state version, serialised once however many
// clients join on that version.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "client/state.hpp"
#include "data/value.hpp"
#include "http/body_stream.hpp"

namespace live::server {

class InitialCache {
  public:
    // The text of the event for that version, when it is known.
    [[nodiscard]] http::Chunk find(std::uint64_t version);
    // Keeps the text unless a newer version is already known.
    void store(std::uint64_t version, http::Chunk text);

  private:
    std::mutex mutex_;
    std::optional<std::uint64_t> version_;
    http::Chunk text_;
};

// The live state as one client is to receive it, taken under the state lock:
// the event text when the cache knows the version, otherwise a copy of the
// document, serialised later, outside the lock, when the client first reads.
class InitialSnapshot {
  public:
    // Nothing when the lock of the live state is broken.
    [[nodiscard]] static std::optional<InitialSnapshot> take(client::LockedDocument& state,
                                                             InitialCache& cache);

    // The "initial" event; serialises the copy (and caches it) the first time.
    [[nodiscard]] http::Chunk event(InitialCache& cache);

  private:
    std::uint64_t version_ = 0;
    http::Chunk text_;
    std::optional<data::Value> document_;
};

}  // namespace live::server
