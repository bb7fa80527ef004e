// The published items of the last minutes, for streams that resume: a
// client back with the id of the last event it had, or a stream that fell
// behind the ring, continues with exactly the items after it when they are
// all still held. Bounded by age and by bytes; under the live state's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "feed/published.hpp"

namespace live::feed {

struct HistoryLimits {
    std::chrono::steady_clock::duration age = std::chrono::seconds(300);
    std::size_t bytes = std::size_t{64} * 1024 * 1024;
};

class History {
  public:
    explicit History(HistoryLimits limits) : limits_(limits) {}

    // The item published last; the oldest ones go while the bounds are passed.
    void add(PublishedPtr item);

    // Every item after `sequence`, oldest first, when the history holds all
    // of them up to `last` (the sequence published last); nothing when some
    // are gone already (or `sequence` is no sequence of this run's past).
    [[nodiscard]] std::optional<std::vector<PublishedPtr>> after(std::uint64_t sequence,
                                                                 std::uint64_t last) const;

    // Forgets everything held.
    void clear() noexcept {
        items_.clear();
        bytes_ = 0;
    }

    [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
    [[nodiscard]] std::size_t bytes() const noexcept { return bytes_; }

  private:
    void trim(std::chrono::steady_clock::time_point now);

    HistoryLimits limits_;
    std::deque<PublishedPtr> items_;  // by sequence, without gaps
    std::size_t bytes_ = 0;
};

}  // namespace live::feed
