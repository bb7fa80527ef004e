// The "initial" event of one version of the live state, copied and
// serialised once however many clients join on that version, and compressed
// once for all the gzip clients among them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "compression/event_source.hpp"
#include "compression/rendered_event.hpp"
#include "data/value.hpp"
#include "http/body_stream.hpp"

namespace live::feed {

class InitialEvent final : public compression::LazyEvent {
  public:
    // `document`: a copy of the state at `version`, taken under its lock,
    // which holds every item up to `sequence`; `id`: the event's id line,
    // none when empty.
    InitialEvent(std::uint64_t version, data::Value document, std::uint64_t sequence = 0,
                 std::string id = {})
        : version_(version),
          sequence_(sequence),
          document_(std::move(document)),
          id_(std::move(id)) {}
    InitialEvent(const InitialEvent&) = delete;
    InitialEvent& operator=(const InitialEvent&) = delete;

    [[nodiscard]] std::uint64_t version() const noexcept { return version_; }
    // The sequence of the last item the state holds.
    [[nodiscard]] std::uint64_t sequence() const noexcept { return sequence_; }

    // The event's text; the first caller serialises it (outside the state's
    // lock), callers at the same time wait for that one serialisation.
    [[nodiscard]] const http::Chunk& text() override;
    // The event with its standalone compressed forms, made on first need.
    [[nodiscard]] const compression::RenderedEventPtr& rendered() override;

  private:
    const std::uint64_t version_;
    const std::uint64_t sequence_;
    std::once_flag serialised_;
    std::once_flag compressed_;
    data::Value document_;  // released once serialised
    const std::string id_;
    http::Chunk text_;
    compression::RenderedEventPtr rendered_;
};

}  // namespace live::feed
