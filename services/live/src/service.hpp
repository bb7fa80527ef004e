// The whole service: the feed (supervisor and sequencer), the routes, the
// listener and every connection, owned together. The executable runs one with
// the production settings; tests run it in process with shorter durations
// and a replayed upstream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app_state.hpp"
#include "client/client.hpp"
#include "client/supervisor.hpp"
#include "cors.hpp"
#include "feed/sequencer.hpp"
#include "fleet/fleet.hpp"
#include "http/options.hpp"
#include "memory_trim.hpp"
#include "metrics/metrics.hpp"
#include "readiness.hpp"
#include "result/result.hpp"

namespace live {

struct ServiceOptions {
    // Listen address: host and port ("0.0.0.0:4000", "[::1]:0", "localhost:4000").
    std::string address = "0.0.0.0:4000";
    CorsPolicy cors;
    // The supervisor's pause, silence limit and connection attempts; an unset
    // connect means upstream_connect(upstream).
    client::supervisor::Options supervisor;
    client::UpstreamSettings upstream;
    std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(10);
    // Ids on the events, and streams that resume from them (LIVE_RESUME),
    // with the history's bounds; the topic selections that may be in use at
    // once.
    bool resume = false;
    feed::HistoryLimits history;
    std::size_t max_topic_sets = 64;
    http::ServerOptions server;
    // Pause before a task that failed runs again.
    std::chrono::steady_clock::duration restart_pause = std::chrono::seconds(1);
    // Executors that accepted connections are spread over in turn, each run by
    // a single thread; none means a strand per connection over the feed's
    // executor.
    std::vector<boost::asio::any_io_executor> connection_executors;

    // Ways for tests to make something fail: called with every message
    // before the sequencer renders it, and before the live state applies it;
    // called before every connection is accepted.
    feed::Sequencer::Inspect inspect_message;
    feed::LiveState::BeforeApply before_apply;
    std::function<void()> on_accept;
    // Called with an event stream's number before each of its polls (see
    // AppState::before_poll).
    std::function<void(std::size_t stream)> before_poll;

    // Where the service counts what it does, served by serve_metrics(); null:
    // nothing is counted.
    std::shared_ptr<metrics::Metrics> metrics;
    // When the feed counts as stale, for the metrics listener's "/ready".
    ReadinessOptions readiness;
    // When memory is given back after a crowd has left.
    MemoryTrimOptions memory_trim;
    // A fleet to share the upstream connection with (fleet/fleet.hpp); none:
    // the instance keeps its own. Its ids follow `resume`.
    std::optional<fleet::FleetOptions> fleet;
};

class Service {
  public:
    // Starts the feed, binds and serves; the feed and the listener run on
    // executor. Gives the running service, or the reason the socket could not
    // be bound.
    [[nodiscard]] static result::Result<std::unique_ptr<Service>, std::string> start(
        const boost::asio::any_io_executor& executor, ServiceOptions options);

    // The same in two steps, for the executable, which starts the upstream
    // connection before it reads the rest of its configuration: start_feed()
    // starts the supervisor and the sequencer on executor (options' cors and
    // server are not used); serve() binds options' address and serves every
    // route behind cors, with the server's settings. serve() gives the bound
    // port, or the reason the socket could not be bound; it is called once.
    // A service whose serve() failed has a feed that runs: stop it, or end
    // the process.
    [[nodiscard]] static std::unique_ptr<Service> start_feed(
        const boost::asio::any_io_executor& executor, ServiceOptions options);
    [[nodiscard]] result::Result<std::uint16_t, std::string> serve(CorsPolicy cors,
                                                                   http::ServerOptions server);

    // Binds `address` (the same forms as the service's) and serves the
    // options' metrics there on "/metrics", with the probes "/ready" and
    // "/live"; after serve(), once. Gives the bound port, or the reason the
    // socket could not be bound. Without metrics in the options, it serves
    // nothing and gives 0. Once stop() is called it goes on answering (the
    // probes hear "stopping") until the service's connections have closed.
    [[nodiscard]] result::Result<std::uint16_t, std::string> serve_metrics(
        std::string_view address);

    // Destroy it once stopped(), before the executors' loops are destroyed.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // In a fleet: whether this instance holds the fleet's upstream
    // connection now; false alone.
    [[nodiscard]] bool fleet_holder() const noexcept;

    // The bound port (useful after binding port 0); 0 before serve().
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    // The metrics listener's port; 0 before serve_metrics().
    [[nodiscard]] std::uint16_t metrics_port() const noexcept { return metrics_port_; }
    [[nodiscard]] const std::shared_ptr<const AppState>& app() const noexcept { return app_; }

    // Stops the service: no new connection is accepted, the upstream
    // connection is dropped, every event stream ends properly (its last chunk,
    // its gzip trailer), and every connection closes once its response is
    // complete. Safe from any thread; idempotent. The service has stopped
    // once stopped() says so; then it may be destroyed.
    void stop();
    [[nodiscard]] bool stopped() const;
    // After stop(), on the feed's executor: completes once every task and
    // connection of the service has ended, or when `deadline` passes first;
    // true when the service has stopped.
    [[nodiscard]] boost::asio::awaitable<bool> until_stopped(
        std::chrono::steady_clock::time_point deadline);
    // After stop(): ends every connection still open at once, without the
    // end of its response (a stop whose time is up).
    void abort_connections();

    // Open connections.
    [[nodiscard]] std::size_t connections() const;

  private:
    struct Parts;
    explicit Service(std::unique_ptr<Parts> parts);
    void listen(boost::asio::ip::tcp::acceptor acceptor, CorsPolicy cors,
                const http::ServerOptions& server);

    std::unique_ptr<Parts> parts_;
    std::shared_ptr<const AppState> app_;
    std::uint16_t port_ = 0;
    std::uint16_t metrics_port_ = 0;
};

}  // namespace live
