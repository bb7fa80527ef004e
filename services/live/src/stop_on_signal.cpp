/*
 * Turns the first SIGTERM or SIGINT into an orderly end of the process. A detached coroutine on
 * the first loop waits for the signal, asks the service to stop, polls it until it has stopped or
 * the grace has passed, then stops the loops.
 */
#include "stop_on_signal.hpp"

#include <csignal>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"

namespace live {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> stop_when_asked(Service& service, WorkerLoops& loops,
                                      std::chrono::steady_clock::duration grace) {
    auto executor = co_await asio::this_coro::executor;
    asio::signal_set signals(executor, SIGTERM, SIGINT);
    const int signal = co_await signals.async_wait(asio::use_awaitable);
    LIVE_LOG_INFO("live", "stopping", logging::integer("signal", signal));
    service.stop();

    // Asked again: at once, the way the signal ends a process.
    signals.async_wait([](boost::system::error_code ec, int again) {
        if (!ec) {
            // With the default action restored, raise() ends the process instead of only queuing
            // the signal for Asio again.
            std::signal(again, SIG_DFL);
            std::raise(again);
        }
    });

    asio::steady_timer poll(executor);
    const auto give_up = std::chrono::steady_clock::now() + grace;
    while (!service.stopped() && std::chrono::steady_clock::now() < give_up) {
        poll.expires_after(10ms);
        co_await poll.async_wait(asio::use_awaitable);
    }
    if (service.stopped()) {
        LIVE_LOG_INFO("live", "stopped");
    } else {
        LIVE_LOG_ERROR(
            "live", "stopped before every connection had closed",
            logging::integer("connections", static_cast<std::int64_t>(service.connections())));
    }
    // The handler above then gets an error and raises nothing.
    signals.cancel();
    // This coroutine runs on one of those loops, and a joining stop() would wait for its own
    // thread.
    loops.stop_soon();
}

}  // namespace

void stop_on_signals(Service& service, WorkerLoops& loops,
                     std::chrono::steady_clock::duration grace) {
    asio::co_spawn(loops.first(), stop_when_asked(service, loops, grace), asio::detached);
}

}  // namespace live
