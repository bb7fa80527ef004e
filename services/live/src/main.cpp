// The live service: relays the upstream live-timing feed to browsers.
//
// Start-up: load .env, install the logger, read LIVE_ADDRESS,
// METRICS_ADDRESS and LIVE_READY_MAX_AGE, start the feed client, build the
// CORS policy from ORIGIN, read the connection limits, bind (and bind the
// metrics listener), and serve
// until SIGTERM or SIGINT. A start-up failure is one line
// "Error: <reason>" on standard error and exit status 1.
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "available_cores.hpp"
#include "cors.hpp"
#include "env/dotenv.hpp"
#include "env/lookup.hpp"
#include "env/var.hpp"
#include "env_settings.hpp"
#include "log/log.hpp"
#include "service.hpp"
#include "stop_on_signal.hpp"
#include "text/quote.hpp"
#include "worker_loops.hpp"

namespace {

constexpr std::string_view default_address = "0.0.0.0:4000";

int fail(const std::string& reason) {
    std::fprintf(stderr, "Error: %s\n", reason.c_str());
    return 1;
}

// Raises the soft descriptor limit to the hard one, so that as many clients
// as the system allows can connect; gives the limit now in force.
std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_cur;
}

// Stops a service whose feed was started but which never served, running the
// loops until it has stopped (a moment: nothing waits on the network yet).
void stop_unserved(std::unique_ptr<live::Service>& service, live::WorkerLoops& loops) {
    service->stop();
    loops.start();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!service->stopped() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    loops.stop();
    if (!service->stopped()) {
        // What is left of it still refers to it: it goes with the process.
        std::ignore = service.release();
    }
}

}  // namespace

int main() {
    // A peer or a log reader that went away makes a write fail, not the
    // process end: a log line that cannot be written is dropped.
    std::signal(SIGPIPE, SIG_IGN);

    // One loop per core the process may use: its affinity mask and its
    // cgroup's CPU quota count, not the machine's size.
    std::unique_ptr<live::WorkerLoops> built;
    try {
        built = std::make_unique<live::WorkerLoops>(live::available_cores());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 1;
    }
    live::WorkerLoops& loops = *built;

    env::load_dotenv();
    const live::LogSettings log = live::log_settings(env::from_process);
    const auto log_format = live::log_format(env::from_process);
    if (!log_format) {
        return fail(log_format.error());
    }
    logging::init(log.directives, log.colour, *log_format);

    live::ServiceOptions options;
    env::Var address = env::var("LIVE_ADDRESS");
    options.address = address.has_text() ? address.value : std::string(default_address);
    LIVE_LOG_INFO("live", "starting live service", logging::text("addr", options.address));
    LIVE_LOG_DEBUG("live", "worker loops",
                   logging::integer("workers", static_cast<std::int64_t>(loops.all().size())));

    auto metrics_address = live::metrics_address(env::from_process);
    if (!metrics_address) {
        return fail(metrics_address.error());
    }
    if (*metrics_address) {
        options.metrics = std::make_shared<live::metrics::Metrics>();
    }
    auto ready_max_age = live::ready_max_age(env::from_process);
    if (!ready_max_age) {
        return fail(ready_max_age.error());
    }
    options.readiness.max_age = *ready_max_age;

    options.upstream = live::upstream_settings(env::from_process);
    options.connection_executors = loops.all();
    // The feed's tasks run once the loops do. A start-up failure below stops
    // them first: they end at their first step, before any connection
    // attempt, and the process ends with nothing of them left behind.
    std::unique_ptr<live::Service> service =
        live::Service::start_feed(loops.first(), std::move(options));
    auto fail_started = [&service, &loops](const std::string& reason) {
        stop_unserved(service, loops);
        return fail(reason);
    };

    auto cors = live::cors_layer(env::var("ORIGIN"));
    if (!cors) {
        return fail_started(cors.error());
    }
    auto limits = live::connection_limits(env::from_process, raise_descriptor_limit());
    if (!limits) {
        return fail_started(limits.error());
    }
    live::http::ServerOptions server;
    server.write_timeout = limits->write_timeout;
    server.max_connections = limits->max_connections;
    server.max_connections_per_address = limits->max_connections_per_address;
    auto served = service->serve(std::move(cors).value(), server);
    if (!served) {
        return fail_started(served.error());
    }
    if (*metrics_address) {
        auto metrics_served = service->serve_metrics(**metrics_address);
        if (!metrics_served) {
            return fail_started("metrics listener on " + text::quoted(**metrics_address) + ": " +
                                metrics_served.error());
        }
        LIVE_LOG_INFO("live", "serving metrics", logging::text("addr", **metrics_address));
    }
    // Serves until SIGTERM or SIGINT.
    live::stop_on_signals(*service, loops);
    loops.start(true);
    loops.run_first();
    loops.stop();
    if (!service->stopped()) {
        // A connection outlived the grace: what is left of it refers to the
        // service, so the service goes with the process, not before the loops.
        std::ignore = service.release();
    }
    return 0;
}
