#include "stop_on_signal.hpp"

#include <csignal>
#include <memory>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"

namespace live {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long connections ended at once take to go.
constexpr auto abort_grace = 1s;

namespace {

// Stops the service and waits for it, ending what is left once the grace is
// over; then the loops stop. `report`: the log lines of a stop by signal.
asio::awaitable<void> stop_and_end(Service& service, WorkerLoops& loops,
                                   std::chrono::steady_clock::duration grace, bool report) {
    service.stop();
    const bool stopped = co_await service.until_stopped(std::chrono::steady_clock::now() + grace);
    if (stopped) {
        if (report) {
            LIVE_LOG_INFO("live", "stopped");
        }
    } else {
        if (report) {
            LIVE_LOG_ERROR(
                "live", "stopped before every connection had closed",
                logging::integer("connections", static_cast<std::int64_t>(service.connections())));
        }
        // What is left ends now, so that nothing of the service outlives it.
        service.abort_connections();
        std::ignore =
            co_await service.until_stopped(std::chrono::steady_clock::now() + abort_grace);
    }
    loops.stop_soon();
}

asio::awaitable<void> stop_when_asked(Service& service, WorkerLoops& loops,
                                      std::chrono::steady_clock::duration grace) {
    auto executor = co_await asio::this_coro::executor;
    asio::signal_set signals(executor, SIGTERM, SIGINT);
    const int signal = co_await signals.async_wait(asio::use_awaitable);
    LIVE_LOG_INFO("live", "stopping", logging::integer("signal", signal));

    // Asked again: at once, the way the signal ends a process.
    signals.async_wait([](boost::system::error_code ec, int again) {
        if (!ec) {
            std::signal(again, SIG_DFL);
            std::raise(again);
        }
    });
    co_await stop_and_end(service, loops, grace, true);
    signals.cancel();
}

}  // namespace

void stop_on_signals(Service& service, WorkerLoops& loops,
                     std::chrono::steady_clock::duration grace) {
    asio::co_spawn(loops.first(), stop_when_asked(service, loops, grace), asio::detached);
}

void stop_unserved(Service& service, WorkerLoops& loops) {
    asio::co_spawn(loops.first(), stop_and_end(service, loops, stop_grace, false), asio::detached);
    loops.start(true);
    loops.run_first();
    loops.stop();
}

}  // namespace live
