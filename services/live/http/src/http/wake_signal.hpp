// A latched wake-up for one waiting coroutine, with one bit per meaning.
//
// Whoever has news for the coroutine notifies its reason (its own bit); the
// bits are kept until the coroutine takes them, so a notice given before the
// wait is not lost, and the coroutine learns exactly why it woke. One timer
// serves every reason: a coroutine that waits for several kinds of news pays
// for one pending wait, not for a parallel group.
#pragma once

#include <cassert>
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace live::http {

// Used on one executor; one waiter at a time. Take the result of wait() into
// a named local before testing it: g++ 12 miscompiles a coroutine that tests
// `co_await signal.wait(...)` inside a condition (its first resumption jumps
// to an invalid state).
class WakeSignal {
  public:
    // A set of reasons, each a distinct bit of its user's own enumeration.
    using Reasons = unsigned;

    explicit WakeSignal(const boost::asio::any_io_executor& executor) : timer_(executor) {}
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Latches `reasons`, and wakes the waiter when it waits for one of them.
    void notify(Reasons reasons) noexcept {
        latched_ |= reasons;
        if ((waiting_for_ & reasons) != 0) {
            timer_.cancel();
        }
    }

    // Those of `wanted` that are latched, taken (the others stay latched);
    // waits for one when there is none, until `deadline`. Nothing (0) when
    // the deadline passed, or the waiting coroutine was cancelled, first.
    boost::asio::awaitable<Reasons> wait(Reasons wanted,
                                         std::chrono::steady_clock::time_point deadline =
                                             std::chrono::steady_clock::time_point::max()) {
        if ((latched_ & wanted) == 0) {
            assert(waiting_for_ == 0 && "one waiter at a time");
            timer_.expires_at(deadline);
            waiting_for_ = wanted;
            co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            waiting_for_ = 0;
        }
        co_return take(wanted);
    }

    // Those of `reasons` that are latched, taken, without waiting.
    Reasons take(Reasons reasons) noexcept {
        const Reasons taken = latched_ & reasons;
        latched_ &= ~reasons;
        return taken;
    }

    // Whether any of `reasons` is latched, without taking it.
    [[nodiscard]] bool latched(Reasons reasons) const noexcept { return (latched_ & reasons) != 0; }

  private:
    boost::asio::steady_timer timer_;
    Reasons latched_ = 0;
    Reasons waiting_for_ = 0;
};

}  // namespace live::http
