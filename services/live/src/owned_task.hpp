// A long-lived task of the service, owned: it can be stopped, its end is
// known, and an unexpected failure does not leave the service half dead.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tasks/task_group.hpp"

namespace live {

class OwnedTask {
  public:
    using Body = std::function<boost::asio::awaitable<void>()>;

    struct Options {
        // Pause before a failed task runs again.
        std::chrono::steady_clock::duration restart_pause = std::chrono::seconds(1);
        // Called after a failure, before the pause: what else the failure
        // calls for (a fresh upstream connection, say).
        std::function<void()> on_failure;
        // The group the task is a member of until it has ended; null: none.
        tasks::TaskGroup* group = nullptr;
    };

    // Runs body() on executor. When it ends with an exception, logs it at
    // ERROR ("task failed, restarting", with the task's name and the
    // reason), and runs it again after the pause; when it returns, or once
    // stopped, the task has ended.
    OwnedTask(std::string name, boost::asio::any_io_executor executor, Body body, Options options);
    OwnedTask(const OwnedTask&) = delete;
    OwnedTask& operator=(const OwnedTask&) = delete;
    ~OwnedTask();

    // Cancels the task wherever it waits (terminal cancellation, emitted on
    // its executor). Safe from any thread; idempotent.
    void stop();

    [[nodiscard]] bool ended() const noexcept;

    // Shared by the owner and the running coroutine, which may outlive it.
    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace live
