/*
 * Puts a supervised service between two replay servers and decides for each connection attempt
 * which of them it meets. The supervisor's connect hook runs a coroutine that waits at a gate,
 * takes a number, dials the chosen upstream and hands back its message stream. The gates, the
 * count and both sets of settings sit in one shared Route: the test opens gates and reads the
 * count while attempts run, so those fields are atomic. Separately, a set of event streams is read
 * in turn on the caller's thread.
 */
#include "fault_support.hpp"

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/client.hpp"
#include "client/supervisor.hpp"

namespace live::e2e::faults {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// --- the service and its two upstreams -----------------------------------------

struct FaultService::Route {
    std::atomic<bool> open{false};
    std::atomic<bool> healthy_open{false};
    std::atomic<std::size_t> begun{0};
    // This and the two settings below are plain fields, because the constructor fills them in
    // before the service that reads them exists.
    std::size_t faulty_attempts = 0;
    client::UpstreamSettings faulty;
    client::UpstreamSettings healthy;
};

namespace {

using Route = FaultService::Route;

class StreamSource final : public client::supervisor::MessageSource {
  public:
    explicit StreamSource(client::MessageStream stream) : stream_(std::move(stream)) {}
    asio::awaitable<std::optional<client::Message>> next() override { return stream_.next(); }

  private:
    client::MessageStream stream_;
};

// Waits (polling) until the test opens the way; false when it never does.
asio::awaitable<bool> held_until_open(std::shared_ptr<Route> route, bool healthy) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (!(healthy ? route->healthy_open : route->open).load()) {
        // Bounds the polling, so a gate the test never opens becomes a failed attempt after
        // `patience`.
        if (std::chrono::steady_clock::now() > give_up) {
            co_return false;
        }
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

// Taking the shared_ptr by value puts it in the coroutine frame, which keeps the Route alive
// across each suspension.
asio::awaitable<client::supervisor::ConnectResult> attempt_by_route(std::shared_ptr<Route> route) {
    using client::supervisor::ConnectResult;
    // Waiting comes before counting, so attempts() stays at 0 until open_upstream().
    if (!co_await held_until_open(route, false)) {
        co_return result::fail(std::string("held back by the test"));
    }
    // fetch_add returns the count before this attempt: with faulty_attempts = 2, the attempts that
    // see 0 and 1 are faulty and the one that sees 2 is healthy.
    const bool faulty = route->begun.fetch_add(1) < route->faulty_attempts;
    if (!faulty) {
        if (!co_await held_until_open(route, true)) {
            co_return result::fail(std::string("held back by the test"));
        }
    }
    client::Result<client::Connection> connection =
        co_await client::init(faulty ? route->faulty : route->healthy);
    if (!connection) {
        co_return result::fail(connection.error().debug());
    }
    client::MessageStream stream = client::parse_stream(std::move(connection).value());
    co_return std::make_unique<StreamSource>(std::move(stream));
}

}  // namespace

FaultService::FaultService(replay::Options faulty, replay::Options healthy, FaultSettings settings)
    : faulty_(std::move(faulty)), healthy_(std::move(healthy)), route_(std::make_shared<Route>()) {
    route_->faulty_attempts = settings.faulty_attempts;
    route_->faulty.base = faulty_.base();
    route_->faulty.secure = settings.faulty_tls;
    route_->faulty.negotiate_head_limit = settings.negotiate_head_limit;
    route_->faulty.connect_limit = settings.connect_limit;
    route_->healthy.base = healthy_.base();
    route_->healthy.secure = false;
    if (settings.reach == Reach::ws_url) {
        // The URL is built once and captured by value; the healthy settings get none, so those
        // attempts negotiate.
        route_->faulty.ws_url = [url = (settings.faulty_tls ? "wss://" : "ws://") + faulty_.base() +
                                       "/connect"] { return std::optional<std::string>(url); };
    }

    ServiceOptions options;
    options.cors.origins = {"http://localhost:8080"};
    options.keep_alive = settings.keep_alive;
    options.supervisor.pause = settings.pause;
    options.supervisor.silence_limit = settings.silence_limit;
    // The hook shares ownership of the Route and does not capture `this`.
    options.supervisor.connect = [route = route_] { return attempt_by_route(route); };
    service_ = std::make_unique<test::RunningService>(std::move(options));
}

void FaultService::open_upstream() {
    route_->open.store(true);
}

void FaultService::release_healthy() {
    route_->healthy_open.store(true);
}

std::size_t FaultService::attempts() const {
    return route_->begun.load();
}

data::Value FaultService::state() const {
    return service_->state();
}

bool FaultService::wait_receivers(std::size_t count) const {
    return service_->wait_readers(count);
}

// --- event streams ---------------------------------------------------------------

Watchers::Watchers(std::uint16_t port, const std::vector<Kind>& kinds) : kinds_(kinds) {
    for (const Kind& kind : kinds_) {
        clients_.push_back(
            Client::get(kind.protocol, port, "/api/sse", encoding_headers(kind.gzip)));
        // The reader keeps a reference to its client, which stays valid as clients_ grows because
        // each client has its own heap allocation.
        readers_.push_back(std::make_unique<EventReader>(*clients_.back(), kind.gzip));
    }
}

bool Watchers::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (auto& reader : readers_) {
            // No stream reaches this count, so a call lasts its 2 ms slice unless the stream ends;
            // four open streams take about 8 ms a round.
            reader->wait_items(std::numeric_limits<std::size_t>::max(), 2ms);
        }
        // Tested before the deadline, so a condition met in the last round still counts.
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
    }
}

}  // namespace live::e2e::faults
