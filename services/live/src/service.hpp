// The whole service on a given executor: the feed client, the routes and the
// listening socket. The executable runs one with the production settings;
// tests run it in process with shorter durations and a fake or replayed
// upstream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app_state.hpp"
#include "client/client.hpp"
#include "client/manager.hpp"
#include "cors.hpp"
#include "http/options.hpp"
#include "result/result.hpp"

namespace live {

struct ServiceOptions {
    // Listen address: host and port ("0.0.0.0:4000", "[::1]:0", "localhost:4000").
    std::string address = "0.0.0.0:4000";
    CorsPolicy cors;
    // The supervisor's pause, silence limit and connection attempts; an unset
    // connect means upstream_connect(upstream).
    client::manager::Options supervisor;
    client::UpstreamSettings upstream;
    std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(10);
    http::ServerOptions server;
    // Executors that accepted connections are spread over in turn, each run by
    // a single thread; none means a strand per connection over the service's
    // executor.
    std::vector<boost::asio::any_io_executor> connection_executors;
};

class Service {
  public:
    // Starts the feed client, binds and serves on executor. Gives the running
    // service, or the reason the socket could not be bound.
    [[nodiscard]] static result::Result<std::unique_ptr<Service>, std::string> start(
        const boost::asio::any_io_executor& executor, ServiceOptions options);

    // The bound port (useful after binding port 0).
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] const std::shared_ptr<const AppState>& app() const noexcept { return app_; }

  private:
    Service(std::shared_ptr<const AppState> app, std::uint16_t port)
        : app_(std::move(app)), port_(port) {}

    std::shared_ptr<const AppState> app_;
    std::uint16_t port_;
};

}  // namespace live
