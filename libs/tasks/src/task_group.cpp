#include "tasks/task_group.hpp"

#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tasks {

namespace asio = boost::asio;

TaskGroup::Member::Member(Member&& other) noexcept : group_(std::exchange(other.group_, nullptr)) {}

TaskGroup::Member& TaskGroup::Member::operator=(Member&& other) noexcept {
    if (this != &other) {
        leave();
        group_ = std::exchange(other.group_, nullptr);
    }
    return *this;
}

void TaskGroup::Member::leave() noexcept {
    if (TaskGroup* group = std::exchange(group_, nullptr)) {
        group->leave();
    }
}

TaskGroup::Member TaskGroup::join() noexcept {
    std::lock_guard lock(mutex_);
    ++count_;
    return Member(this);
}

void TaskGroup::leave() noexcept {
    // Everything under the lock: once the count is 0, an owner that reads it
    // may destroy the group, so the last member touches nothing after.
    std::lock_guard lock(mutex_);
    if (--count_ == 0 && waiter_) {
        asio::post(waiter_->get_executor(), [timer = waiter_] { timer->cancel(); });
    }
}

asio::awaitable<bool> TaskGroup::until_empty(std::chrono::steady_clock::time_point deadline) {
    if (size() == 0) {
        co_return true;
    }
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    timer->expires_at(deadline);
    {
        std::lock_guard lock(mutex_);
        waiter_ = timer;
    }
    // The last member may have left before the timer was there to wake.
    if (size() != 0) {
        // Woken early (cancelled) by the last member to leave.
        std::ignore = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    {
        std::lock_guard lock(mutex_);
        waiter_.reset();
    }
    co_return size() == 0;
}

}  // namespace tasks
