// What a stop waits for: every task of a service joins the group while it
// runs (an owned task, a connection) and leaves it when it ends, on whatever
// thread it runs; the stop awaits the group empty, with a time limit, instead
// of polling a flag.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tasks {

class TaskGroup {
  public:
    // A task's place in the group: it leaves when this is destroyed.
    class Member {
      public:
        Member() = default;
        Member(Member&& other) noexcept;
        Member& operator=(Member&& other) noexcept;
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;
        ~Member() { leave(); }

        // Leaves now (idempotent).
        void leave() noexcept;

      private:
        friend class TaskGroup;
        explicit Member(TaskGroup* group) noexcept : group_(group) {}
        TaskGroup* group_ = nullptr;
    };

    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    // Destroy it empty: a member that outlives it leaves a freed group.
    ~TaskGroup() = default;

    // From any thread.
    [[nodiscard]] Member join() noexcept;
    // Under the group's lock, so that whoever sees the group empty may
    // destroy it: the last member to leave has let go of it by then.
    [[nodiscard]] std::size_t size() const noexcept {
        std::lock_guard lock(mutex_);
        return count_;
    }

    // Completes once the group is empty (at once when it is), or when
    // `deadline` passes first; true when empty. One waiter at a time; it
    // waits on its own executor, which a member that leaves last wakes.
    boost::asio::awaitable<bool> until_empty(std::chrono::steady_clock::time_point deadline);

  private:
    void leave() noexcept;

    mutable std::mutex mutex_;
    std::size_t count_ = 0;  // under mutex_
    // The waiter's timer, cancelled (on its own executor) by the last leave.
    std::shared_ptr<boost::asio::steady_timer> waiter_;  // under mutex_
};

}  // namespace tasks
