/*
 * Holds items in a deque by sequence: add() appends and evicts from the front, and after() cuts
 * out the tail a returning reader missed.
 */
#include "feed/history.hpp"

namespace live::feed {

void History::add(PublishedPtr item) {
    const auto now = item->at();
    if (limits_.age.count() > 0 && limits_.bytes > 0) {
        bytes_ += item->bytes();
        items_.push_back(std::move(item));
    }
    // Age is measured against the item just added, not the clock, so nothing expires while no item
    // arrives.
    trim(now);
}

void History::trim(std::chrono::steady_clock::time_point now) {
    while (!items_.empty() &&
           (bytes_ > limits_.bytes || items_.front()->at() + limits_.age < now)) {
        bytes_ -= items_.front()->bytes();
        items_.pop_front();
    }
}

std::optional<std::vector<PublishedPtr>> History::after(std::uint64_t sequence,
                                                        std::uint64_t last) const {
    if (sequence > last) {
        return std::nullopt;  // not published yet: no id of this run
    }
    if (sequence == last) {
        return std::vector<PublishedPtr>{};  // nothing missed
    }
    if (items_.empty() || items_.front()->sequence() > sequence + 1 ||
        items_.back()->sequence() != last) {
        return std::nullopt;  // some are gone already
    }
    // Consecutive numbers give the index by arithmetic: with 5 to 9 held and `sequence` 6, it is 6
    // + 1 - 5 = 2, item 7.
    const std::size_t first = sequence + 1 - items_.front()->sequence();
    return std::vector<PublishedPtr>(items_.begin() + static_cast<long>(first), items_.end());
}

}  // namespace live::feed
