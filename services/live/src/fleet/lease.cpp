#include "fleet/lease.hpp"

#include <utility>

namespace live::fleet {

Lease::Lease(LeaseStore& store, std::string holder, LeaseTimes times)
    : store_(store), holder_(std::move(holder)), times_(times) {}

Lease::Change Lease::expire(Clock::time_point now) {
    held_ = false;
    next_ = now;
    return Change::lost;
}

Lease::Change Lease::step(Clock::time_point now) {
    if (held_ && now >= valid_until_) {
        // Not renewed in time: some other instance may take it any moment.
        return expire(now);
    }
    if (now < next_) {
        return Change::none;
    }
    const bool was_held = held_;
    LeaseStore::Revision written =
        revision_ ? store_.update(holder_, *revision_) : store_.create(holder_);
    if (!written && written.error() == LeaseStore::Refusal::taken && revision_) {
        // Someone wrote since: ours no longer, and taken only once absent.
        revision_.reset();
        held_ = false;
        next_ = now + times_.take_every;
        return was_held ? Change::lost : Change::none;
    }
    if (!written) {
        // Out of reach, or taken by another: tried again soon. A holder
        // keeps what it has until valid_until_.
        next_ = now + times_.take_every;
        return Change::none;
    }
    revision_ = *written;
    held_ = true;
    valid_until_ = now + times_.ttl - times_.margin;
    next_ = now + times_.renew_every;
    return was_held ? Change::none : Change::taken;
}

void Lease::release(Clock::time_point now, Clock::duration pause) {
    if (held_ && now < valid_until_) {
        store_.remove();
    }
    held_ = false;
    revision_.reset();
    next_ = now + pause;
}

void Lease::abandon() noexcept {
    held_ = false;
    revision_.reset();
}

}  // namespace live::fleet
