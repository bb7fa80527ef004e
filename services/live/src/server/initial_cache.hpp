// The "initial" event of a state version, copied and serialised once however
// many clients join on that version, and compressed once for all the gzip
// clients among them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "client/state.hpp"
#include "compression.hpp"
#include "data/value.hpp"
#include "http/body_stream.hpp"

namespace live::server {

// One version of the live state, as every client joining on it receives it.
class InitialEntry {
  public:
    InitialEntry(std::uint64_t version, std::uint64_t applied, data::Value document)
        : version_(version), applied_(applied), document_(std::move(document)) {}

    [[nodiscard]] std::uint64_t version() const noexcept { return version_; }
    // The sequence number of the last broadcast message the document holds:
    // a client sent this event must not be sent that message, or any before
    // it, again.
    [[nodiscard]] std::uint64_t applied() const noexcept { return applied_; }

    // The "initial" event; the first caller serialises it (outside the state's
    // lock), callers at the same time wait for that one serialisation.
    [[nodiscard]] const http::Chunk& event();
    // The event with its standalone compressed forms, made on first need.
    [[nodiscard]] compression::PrecompressedChunk precompressed();

  private:
    const std::uint64_t version_;
    const std::uint64_t applied_;
    std::once_flag serialised_;
    std::once_flag compressed_;
    data::Value document_;
    http::Chunk text_;
    compression::PrecompressedChunk precompressed_;
};

class InitialCache {
  public:
    // The entry of the state's current version, made from a copy of the
    // document when the version is new; nothing when the state's lock is broken.
    [[nodiscard]] std::shared_ptr<InitialEntry> take(client::LockedDocument& state);

  private:
    std::mutex mutex_;
    std::shared_ptr<InitialEntry> latest_;
};

}  // namespace live::server
