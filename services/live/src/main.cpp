// The live service: relays the upstream live-timing feed to browsers.
//
// Start-up: load .env, install the logger, read LIVE_ADDRESS, build the CORS
// policy from ORIGIN, start the feed client, bind, and serve for ever. A
// start-up failure is one line "Error: <reason>" on standard error and exit
// status 1.
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>

#include "available_cores.hpp"
#include "cors.hpp"
#include "env/dotenv.hpp"
#include "env/lookup.hpp"
#include "env/var.hpp"
#include "env_settings.hpp"
#include "log/log.hpp"
#include "service.hpp"
#include "worker_loops.hpp"

namespace {

constexpr std::string_view default_address = "0.0.0.0:4000";

int fail(const std::string& reason) {
    std::fprintf(stderr, "Error: %s\n", reason.c_str());
    return 1;
}

}  // namespace

int main() {
    // One loop per core the process may use: its affinity mask and its
    // cgroup's CPU quota count, not the machine's size.
    live::WorkerLoops loops(live::available_cores());

    env::load_dotenv();
    const live::LogSettings log = live::log_settings(env::from_process);
    logging::init(log.directives, log.colour);

    live::ServiceOptions options;
    env::Var address = env::var("LIVE_ADDRESS");
    options.address = address.has_text() ? address.value : std::string(default_address);
    LIVE_LOG_INFO("live", "starting live service", logging::text("addr", options.address));
    LIVE_LOG_DEBUG("live", "worker loops",
                   logging::integer("workers", static_cast<std::int64_t>(loops.all().size())));

    auto cors = live::cors_layer(env::var("ORIGIN"));
    if (!cors) {
        return fail(cors.error());
    }
    options.cors = std::move(cors).value();
    options.upstream = live::upstream_settings(env::from_process);
    options.connection_executors = loops.all();

    auto started = live::Service::start(loops.first(), std::move(options));
    if (!started) {
        return fail(started.error());
    }
    // Serves until the process is killed: the service lives as long as the
    // loops that run it.
    std::unique_ptr<live::Service> service = std::move(started).value();
    loops.start(true);
    loops.run_first();
    std::ignore = service.release();
    return 0;
}
