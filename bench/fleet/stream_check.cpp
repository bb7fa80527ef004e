/*
 * Checks one client's events one by one, each against the last accepted sequence and its epoch,
 * and adds up the deviations; the += operator then sums the counts of several clients. One event
 * can raise more than one count.
 */
#include "stream_check.hpp"

namespace fleetbench {

StreamCounts& StreamCounts::operator+=(const StreamCounts& other) noexcept {
    events += other.events;
    lost += other.lost;
    repeated += other.repeated;
    late_initials += other.late_initials;
    bad_ids += other.bad_ids;
    first_not_initial += other.first_not_initial;
    return *this;
}

void StreamCheck::take(const StreamEvent& event) {
    if (event.kind == EventKind::other) {
        return;
    }
    if (counts_.events++ == 0) {
        counts_.first_not_initial = event.kind == EventKind::initial ? 0 : 1;
    } else if (event.kind == EventKind::initial) {
        ++counts_.late_initials;
    }
    if (!event.sequence) {
        ++counts_.bad_ids;
        return;
    }
    if (!last_) {
        epoch_ = event.epoch;
    } else if (event.epoch != epoch_) {
        // Sequences of another epoch do not compare with this one's: the
        // stream starts again from this event.
        ++counts_.bad_ids;
        epoch_ = event.epoch;
        last_ = event.sequence;
        return;
    }
    const std::uint64_t sequence = *event.sequence;
    // last_ stays at the higher sequence, so after 7 a late 5 counts as repeated and the next
    // event is still compared with 7.
    if (last_ && sequence <= *last_) {
        ++counts_.repeated;
        return;
    }
    if (last_ && sequence > *last_ + 1) {
        // From 7 to 10 two are lost, 8 and 9: 10 - 7 - 1.
        counts_.lost += sequence - *last_ - 1;
    }
    last_ = sequence;
}

}  // namespace fleetbench
