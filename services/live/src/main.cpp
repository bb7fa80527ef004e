// The live service: relays the upstream live-timing feed to browsers.
//
//   live            serves (any other argument is ignored)
//   live --version  prints the version and the git revision, and ends
//   live --check    shows the configuration a start would use and its
//                   problems, and ends: 0 when it is valid, 1 when not
//
// Start-up: load .env, read every setting (settings.hpp), install the logger,
// log the start, fail with the first problem a setting has, start the feed
// client, bind (and bind the metrics listener), and serve until SIGTERM or
// SIGINT. A start-up failure is one line "Error: <reason>" on standard error
// and exit status 1.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "available_cores.hpp"
#include "build_info/build_info.hpp"
#include "check.hpp"
#include "descriptor_limit.hpp"
#include "env/dotenv.hpp"
#include "env/lookup.hpp"
#include "log/log.hpp"
#include "memory_trim.hpp"
#include "service.hpp"
#include "settings.hpp"
#include "stop_on_signal.hpp"
#include "text/quote.hpp"
#include "worker_loops.hpp"

namespace {

int fail(const std::string& reason) {
    std::fprintf(stderr, "Error: %s\n", reason.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Only the first argument is looked at; the others, like any argument
    // the service does not know, are ignored.
    const std::string_view command = argc > 1 ? std::string_view(argv[1]) : std::string_view();
    if (command == "--version") {
        std::printf("live %s\n", build_info::describe().c_str());
        return 0;
    }
    if (command == "--check") {
        return live::run_check(stdout, stderr);
    }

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
    live::start_allocator_background_thread();

    env::load_dotenv();
    live::SettingsRead read =
        live::read_settings(env::from_process, live::raise_descriptor_limit());
    live::Settings& settings = read.settings;
    const live::SettingProblem* problem = read.start_failure();
    if (!settings.log_format) {
        // Read first, so the first problem: nothing can be logged without it.
        return fail(problem->reason);
    }
    logging::init(settings.log.directives, settings.log.colour, *settings.log_format);
    LIVE_LOG_INFO("live", "starting live service", logging::text("addr", settings.address),
                  logging::text("version", build_info::version()),
                  logging::text("revision", build_info::revision()));
    LIVE_LOG_DEBUG("live", "worker loops",
                   logging::integer("workers", static_cast<std::int64_t>(loops.all().size())));
    if (problem != nullptr) {
        return fail(problem->reason);
    }

    live::ServiceOptions options;
    options.address = settings.address;
    if (settings.metrics_address) {
        options.metrics = std::make_shared<live::metrics::Metrics>();
    }
    options.upstream = std::move(settings.upstream);
    options.resume = settings.feed.resume;
    options.history =
        live::feed::HistoryLimits{settings.feed.history_age, settings.feed.history_bytes};
    options.max_topic_sets = settings.feed.max_topic_sets;
    options.readiness.max_age = settings.ready_max_age;
    if (settings.fleet) {
        live::fleet::FleetOptions fleet;
        fleet.settings = std::move(*settings.fleet);
        // The stream holds what the history does, and never less than what
        // an instance needs after the latest snapshot.
        fleet.keep_for = std::max(settings.feed.history_age, live::fleet::shortest_keep);
        options.fleet = std::move(fleet);
    }
    options.connection_executors = loops.all();
    // The feed's tasks run once the loops do. A start-up failure below stops
    // them first: they end at their first step, before any connection
    // attempt, and the process ends with nothing of them left behind.
    std::unique_ptr<live::Service> service =
        live::Service::start_feed(loops.first(), std::move(options));
    auto fail_started = [&service, &loops](const std::string& reason) {
        live::stop_unserved(*service, loops);
        return fail(reason);
    };

    live::http::ServerOptions server;
    server.write_timeout = settings.limits.write_timeout;
    server.max_connections = settings.limits.max_connections;
    server.max_connections_per_address = settings.limits.max_connections_per_address;
    server.send_buffer = settings.limits.send_buffer;
    auto served = service->serve(std::move(settings.cors), server);
    if (!served) {
        return fail_started(served.error());
    }
    if (settings.metrics_address) {
        auto metrics_served = service->serve_metrics(*settings.metrics_address);
        if (!metrics_served) {
            return fail_started("metrics listener on " + text::quoted(*settings.metrics_address) +
                                ": " + metrics_served.error());
        }
        LIVE_LOG_INFO("live", "serving metrics", logging::text("addr", *settings.metrics_address));
    }
    // Serves until SIGTERM or SIGINT.
    live::stop_on_signals(*service, loops);
    loops.start(true);
    loops.run_first();
    loops.stop();
    if (!service->stopped()) {
        // Something outlived even the abort of the connections: what is
        // left of it refers to the service, so the service goes with the
        // process, not before the loops.
        std::ignore = service.release();
    }
    return 0;
}
