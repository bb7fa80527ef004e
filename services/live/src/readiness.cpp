/*
 * Keeps the feed's condition in separate relaxed atomics and works out readiness from them when
 * asked. The event hooks store flags and clock ticks; not_ready() loads them in a fixed order and
 * returns the first reason that applies. In a fleet, the time of the stream's loss and the lag
 * behind it replace the upstream connection flag. The loads are independent, so an answer may mix
 * values from just before and just after an event.
 */
#include "readiness.hpp"

namespace live {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Readiness::Readiness(ReadinessOptions options) : options_(std::move(options)) {
    // Filled in before anything else because now() calls the clock without checking it, already in
    // the fleet branch below.
    if (!options_.clock) {
        options_.clock = [] { return Clock::now(); };
    }
    if (options_.fleet) {
        // Out of touch until the first connection.
        fleet_lost_since_.store(now(), std::memory_order_relaxed);
    }
}

std::int64_t Readiness::now() const {
    return options_.clock().time_since_epoch().count();
}

void Readiness::upstream_connected() noexcept {
    if (!stopping_.load(std::memory_order_relaxed)) {
        connected_.store(true, std::memory_order_relaxed);
    }
}

void Readiness::upstream_disconnected() noexcept {
    if (!stopping_.load(std::memory_order_relaxed)) {
        connected_.store(false, std::memory_order_relaxed);
    }
}

void Readiness::message_received() noexcept {
    try {
        last_message_.store(now(), std::memory_order_relaxed);
    } catch (...) {
        // The clock is not expected to fail; if it does, the feed goes on and
        // only this message's time is missed.
    }
}

void Readiness::message_applied(bool whole_state, bool applied) noexcept {
    // A failure clears the flag whatever the kind of message. A partial update that applied
    // changes nothing, so after a failure later updates do not bring readiness back; the next
    // whole state does.
    if (!applied) {
        has_state_.store(false, std::memory_order_relaxed);
    } else if (whole_state) {
        has_state_.store(true, std::memory_order_relaxed);
    }
}

void Readiness::fleet_connected(bool connected) noexcept {
    try {
        if (connected) {
            fleet_lost_since_.store(no_message, std::memory_order_relaxed);
        } else {
            // The exchange succeeds just when no loss is recorded, so repeated reports keep the
            // first time. Lost at 10 s and reported again at 12 s, with a grace of 3 s, the
            // instance is unready from 13 s, not 15 s.
            std::int64_t expected = no_message;
            fleet_lost_since_.compare_exchange_strong(expected, now(), std::memory_order_relaxed);
        }
    } catch (...) {
        // As for message_received: only this change is missed.
    }
}

void Readiness::fleet_behind(Clock::duration behind) noexcept {
    fleet_behind_.store(behind.count(), std::memory_order_relaxed);
}

void Readiness::stopping() noexcept {
    stopping_.store(true, std::memory_order_relaxed);
}

std::optional<std::string> Readiness::not_ready() const {
    if (!has_state_.load(std::memory_order_relaxed)) {
        return "no state yet";
    }
    if (options_.fleet) {
        const std::int64_t lost = fleet_lost_since_.load(std::memory_order_relaxed);
        // The sentinel is tested before the subtraction, because taking INT64_MIN from a positive
        // time would overflow.
        if (lost != no_message && Clock::duration(now() - lost) >= options_.fleet_grace) {
            return "fleet feed disconnected";
        }
        const Clock::duration behind(fleet_behind_.load(std::memory_order_relaxed));
        // The limit itself already counts as behind. The text drops fractions: 7.9 s reads "7 s
        // behind".
        if (behind >= options_.fleet_max_behind) {
            return "fleet feed " +
                   std::to_string(
                       std::chrono::duration_cast<std::chrono::seconds>(behind).count()) +
                   " s behind";
        }
    } else if (!connected_.load(std::memory_order_relaxed)) {
        return "upstream disconnected";
    }
    const std::int64_t last = last_message_.load(std::memory_order_relaxed);
    // A state is held, so a message has arrived.
    const Clock::duration age = Clock::duration(last == no_message ? 0 : now() - last);
    if (age >= options_.max_age) {
        return "last message " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) +
               " s ago";
    }
    // Comes last, so a stopping instance with an older problem reports that problem first.
    if (stopping_.load(std::memory_order_relaxed)) {
        return "stopping";
    }
    return std::nullopt;
}

}  // namespace live
