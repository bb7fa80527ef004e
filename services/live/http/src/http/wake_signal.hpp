// A latched wake-up for one waiting coroutine: notify() before the wait is
// kept, not lost, and the next wait returns at once.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace live::http {

// Used on one executor; one waiter at a time.
class WakeSignal {
  public:
    explicit WakeSignal(const boost::asio::any_io_executor& executor) : timer_(executor) {}
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Wakes the waiter, or the next one to wait.
    void notify() noexcept {
        latched_ = true;
        timer_.cancel();
    }

    // True once notified (the notice is used up); false when the wait
    // itself was cancelled (the waiting coroutine's cancellation) first.
    boost::asio::awaitable<bool> wait() {
        if (!latched_) {
            timer_.expires_at(std::chrono::steady_clock::time_point::max());
            co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        co_return std::exchange(latched_, false);
    }

    [[nodiscard]] bool notified() const noexcept { return latched_; }

  private:
    boost::asio::steady_timer timer_;
    bool latched_ = false;
};

}  // namespace live::http
