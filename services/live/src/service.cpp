#include "service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client/consumers.hpp"
#include "http/bind.hpp"
#include "http/server.hpp"
#include "router.hpp"
#include "server/live.hpp"

namespace live {

namespace asio = boost::asio;

result::Result<std::unique_ptr<Service>, std::string> Service::start(
    const asio::any_io_executor& executor, ServiceOptions options) {
    // The feed client starts first, as it does in production: a start-up that
    // fails later has already begun to connect, and ends with the process.
    if (!options.supervisor.connect) {
        options.supervisor.connect = client::manager::upstream_connect(std::move(options.upstream));
    }
    client::manager::SupervisedStream stream =
        client::manage(executor, std::move(options.supervisor));
    auto reconnect = stream.reconnect_request();
    auto [tx, rx] = client::broadcast(executor, std::move(stream), server::live::make_renderer());
    client::State state = client::keep_state(executor, std::move(rx), std::move(reconnect));

    auto app = std::make_shared<AppState>(AppState{std::move(tx), std::move(state)});
    app->keep_alive = options.keep_alive;
    http::Handler service = make_service(app, std::move(options.cors));

    http::BindResult bound = http::bind_listener(executor, options.address);
    if (!bound) {
        return result::fail(std::move(bound).error());
    }
    const std::uint16_t port = bound->local_endpoint().port();
    http::ConnectionExecutors executors;
    if (!options.connection_executors.empty()) {
        executors = [pool = std::move(options.connection_executors),
                     turn = std::size_t{0}]() mutable { return pool[turn++ % pool.size()]; };
    }
    asio::co_spawn(executor,
                   http::serve(std::move(bound).value(), std::move(service), options.server,
                               std::move(executors)),
                   asio::detached);
    return std::unique_ptr<Service>(new Service(std::move(app), port));
}

}  // namespace live
