/*
 * Runs a coroutine body in a loop on one executor, starting it again after a pause when it throws,
 * until it returns or is stopped. The constructor spawns keep_running on a shared State; the
 * coroutine and its completion handler hold their own references, so destroying the owner neither
 * stops the task nor frees what it uses. A stop sets a flag and then emits the cancellation, both
 * on the executor, and the loop reads that flag to tell a stop from a failure to retry.
 */
#include "owned_task.hpp"

#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "failure.hpp"
#include "log/log.hpp"

namespace live {

namespace asio = boost::asio;

struct OwnedTask::State {
    std::string name;
    asio::any_io_executor executor;
    Body body;
    Options options;
    asio::cancellation_signal stop;  // on the executor
    bool stopping = false;           // on the executor
    std::atomic<bool> ended{false};
    tasks::TaskGroup::Member member;  // left when the task has ended
};

namespace {

asio::awaitable<void> keep_running(std::shared_ptr<OwnedTask::State> state) {
    asio::steady_timer pause(state->executor);
    for (;;) {
        // Carried out of the catch block because co_await is not allowed inside a handler, and the
        // pause below has to wait.
        std::exception_ptr failure;
        try {
            co_await state->body();
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        if (state->stopping) {
            co_return;  // the failure is the cancellation, or came with it
        }
        LIVE_LOG_ERROR("live", "task failed, restarting", logging::text("task", state->name),
                       logging::text("error", describe(failure)));
        if (state->options.on_failure) {
            state->options.on_failure();
        }
        pause.expires_after(state->options.restart_pause);
        // as_tuple makes a cancelled wait a value in ec, so a stop during the pause ends in the
        // co_return below and not in an exception.
        auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || state->stopping) {
            co_return;
        }
    }
}

}  // namespace

OwnedTask::OwnedTask(std::string name, asio::any_io_executor executor, Body body, Options options)
    : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->executor = std::move(executor);
    state_->body = std::move(body);
    state_->options = std::move(options);
    // Joined before the spawn, so the group has its member before the body can run.
    if (state_->options.group != nullptr) {
        state_->member = state_->options.group->join();
    }
    asio::co_spawn(state_->executor, keep_running(state_),
                   asio::bind_cancellation_slot(
                       state_->stop.slot(), [state = state_](const std::exception_ptr&) {
                           state->ended.store(true, std::memory_order_release);
                           state->member.leave();
                       }));
}

OwnedTask::~OwnedTask() = default;

void OwnedTask::stop() {
    asio::post(state_->executor, [state = state_] {
        // The flag is set before the emit, since the cancellation can wake the loop, which must
        // then find it set. A second stop gets true back from the exchange and emits nothing.
        if (!std::exchange(state->stopping, true)) {
            state->stop.emit(asio::cancellation_type::terminal);
        }
    });
}

bool OwnedTask::ended() const noexcept {
    return state_->ended.load(std::memory_order_acquire);
}

}  // namespace live
