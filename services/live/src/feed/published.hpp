// One upstream message as the event streams see it, the item of the event
// ring and of the history: its sequence (the events' id), when it was
// published, and its event for the whole feed and for each topic set in use
// when it was published (rendered then, pieces of each set's shared deflate
// stream). A set that comes later (a stream that resumes with a selection
// nobody had) gets its event rendered on first need, from the whole feed's,
// once for all its streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "compression/rendered_event.hpp"
#include "feed/topic_set.hpp"

namespace live::feed {

class Published {
  public:
    using Clock = std::chrono::steady_clock;
    // A set's event; null: the message holds none of its topics.
    using SetEvent = std::pair<std::uint64_t, compression::RenderedEventPtr>;

    Published(std::uint64_t sequence, Clock::time_point at, compression::RenderedEventPtr all,
              bool initial, std::string id)
        : sequence_(sequence),
          at_(at),
          all_(std::move(all)),
          initial_(initial),
          id_(std::move(id)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    [[nodiscard]] std::uint64_t sequence() const noexcept { return sequence_; }
    [[nodiscard]] Clock::time_point at() const noexcept { return at_; }
    // The whole feed's event.
    [[nodiscard]] const compression::RenderedEventPtr& all() const noexcept { return all_; }
    // An "initial" event (a new state), not an update.
    [[nodiscard]] bool initial() const noexcept { return initial_; }
    // The id line's value; empty without ids.
    [[nodiscard]] const std::string& id() const noexcept { return id_; }

    // While it is being published (the sequencer alone, before any stream can
    // read it): the event of a set in use.
    void add(std::uint64_t set, compression::RenderedEventPtr event) {
        sets_.emplace_back(set, std::move(event));
    }
    // Whether the set's event was rendered at the publish.
    [[nodiscard]] bool has(std::uint64_t set) const noexcept;

    // The event of `set` (null: none), rendered now if the set was not in
    // use when the message was published.
    [[nodiscard]] compression::RenderedEventPtr event_for(const TopicSet& set) const;

    // What the item holds, for the history's bound.
    [[nodiscard]] std::size_t bytes() const noexcept;

  private:
    const std::uint64_t sequence_;
    const Clock::time_point at_;
    const compression::RenderedEventPtr all_;
    const bool initial_;
    const std::string id_;
    std::vector<SetEvent> sets_;  // complete once published
    // Rendered after the publish, for sets that came later.
    mutable std::mutex later_mutex_;
    mutable std::vector<SetEvent> later_;
};
using PublishedPtr = std::shared_ptr<const Published>;

// The event of one selection of a message whose whole-feed event is
// `whole`: its text with the members of the selected topics alone. Null when
// it has none (an update of other topics).
[[nodiscard]] compression::RenderedEventPtr select_event(const compression::RenderedEvent& whole,
                                                         bool initial, const std::string& id,
                                                         const TopicList& topics);

}  // namespace live::feed
