// The live service: relays the upstream live-timing feed to browsers.
//
// Start-up: load .env, install the logger, read LIVE_ADDRESS, start the feed
// client (supervisor, fan-out, state keeper), build the CORS policy from
// ORIGIN, bind, and serve for ever. A start-up failure is one line
// "Error: <reason>" on standard error and exit status 1.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app_state.hpp"
#include "client/consumers.hpp"
#include "client/manager.hpp"
#include "cors.hpp"
#include "env/dotenv.hpp"
#include "env/var.hpp"
#include "http/bind.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "router.hpp"
#include "server/live.hpp"

namespace {

namespace asio = boost::asio;

constexpr std::string_view default_address = "0.0.0.0:4000";

int fail(const std::string& reason) {
    std::fprintf(stderr, "Error: %s\n", reason.c_str());
    return 1;
}

unsigned worker_count() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

}  // namespace

int main() {
    const unsigned workers = worker_count();
    asio::io_context io(static_cast<int>(workers));
    auto executor = io.get_executor();

    env::load_dotenv();
    logging::init_from_env();

    env::Var address_var = env::var("LIVE_ADDRESS");
    const std::string address =
        address_var.has_text() ? address_var.value : std::string(default_address);
    LIVE_LOG_INFO("live", "starting live service", logging::text("addr", address));

    client::manager::SupervisedStream stream = client::manage(executor);
    auto reconnect = stream.reconnect_request();
    auto [tx, rx] = client::broadcast(executor, std::move(stream), live::server::live::render);
    client::State state = client::keep_state(executor, std::move(rx), std::move(reconnect));

    auto cors = live::cors_layer();
    if (auto* error = std::get_if<std::string>(&cors)) {
        return fail(*error);
    }

    auto app =
        std::make_shared<const live::AppState>(live::AppState{std::move(tx), std::move(state)});
    live::http::Handler service =
        live::make_service(app, std::get<live::CorsPolicy>(std::move(cors)));

    live::http::BindResult bound = live::http::bind_listener(executor, address);
    if (!bound.ok()) {
        return fail(bound.error());
    }
    asio::co_spawn(executor, live::http::serve(std::move(bound.acceptor()), std::move(service)),
                   asio::detached);

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }
    io.run();
    for (auto& thread : threads) {
        thread.join();
    }
    return 0;
}
