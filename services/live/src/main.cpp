// The live service: relays the upstream live-timing feed to browsers.
//
// Start-up: load .env, install the logger, read LIVE_ADDRESS, build the CORS
// policy from ORIGIN, start the feed client, bind, and serve for ever. A
// start-up failure is one line "Error: <reason>" on standard error and exit
// status 1.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "cors.hpp"
#include "env/dotenv.hpp"
#include "env/var.hpp"
#include "log/log.hpp"
#include "service.hpp"

namespace {

constexpr std::string_view default_address = "0.0.0.0:4000";

int fail(const std::string& reason) {
    std::fprintf(stderr, "Error: %s\n", reason.c_str());
    return 1;
}

}  // namespace

int main() {
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned workers = cores == 0 ? 1 : cores;
    // One event loop per worker thread. The feed and the listener run on the
    // first; connections are spread over all of them and stay on theirs, so
    // a connection's handlers need no strand and an event reaches it with one
    // handoff at most.
    std::vector<std::unique_ptr<boost::asio::io_context>> loops;
    for (unsigned i = 0; i < workers; ++i) {
        loops.push_back(std::make_unique<boost::asio::io_context>(1));
    }
    boost::asio::io_context& io = *loops.front();

    env::load_dotenv();
    logging::init_from_env();

    live::ServiceOptions options;
    env::Var address = env::var("LIVE_ADDRESS");
    options.address = address.has_text() ? address.value : std::string(default_address);
    LIVE_LOG_INFO("live", "starting live service", logging::text("addr", options.address));

    auto cors = live::cors_layer();
    if (auto* error = std::get_if<std::string>(&cors)) {
        return fail(*error);
    }
    options.cors = std::get<live::CorsPolicy>(std::move(cors));
    for (auto& loop : loops) {
        options.connection_executors.push_back(loop->get_executor());
    }

    auto started = live::Service::start(io.get_executor(), std::move(options));
    if (auto* error = std::get_if<std::string>(&started)) {
        return fail(*error);
    }

    // The other loops have nothing to do until a connection arrives.
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> idle;
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) {
        boost::asio::io_context& loop = *loops[i];
        idle.push_back(boost::asio::make_work_guard(loop));
        threads.emplace_back([&loop] { loop.run(); });
    }
    io.run();
    for (auto& thread : threads) {
        thread.join();
    }
    return 0;
}
