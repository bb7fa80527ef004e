#include "live_fixture.hpp"

#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/client.hpp"
#include "client/manager.hpp"

namespace live::e2e {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Waits (polling, without log lines) until the gate lets a connection
// attempt through, then makes the attempt.
asio::awaitable<client::manager::ConnectResult> through_gate(
    std::shared_ptr<LiveService::Gate> gate, client::manager::Connect connect) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!gate->open.load() || gate->passed.load() >= gate->limit) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    gate->passed.fetch_add(1);
    co_return co_await connect();
}

}  // namespace

replay::Options upstream_for(replay::Recording recording, double speed) {
    replay::Options options;
    options.recording = std::move(recording);
    options.speed = speed;
    options.check_credentials = false;
    return options;
}

replay::Recording held_open(replay::Recording recording) {
    const auto last = recording.frames.empty() ? 0ms : recording.frames.back().offset;
    recording.frames.push_back({last + 3600s, "{}"});
    return recording;
}

LiveService::LiveService(replay::Options upstream, LiveSettings settings)
    : upstream_(std::move(upstream)) {
    gate_->limit = settings.connections;

    ServiceOptions options;
    options.address = "127.0.0.1:0";
    options.cors.origins = {"http://localhost:8080"};
    options.keep_alive = settings.keep_alive;
    options.server = settings.server;
    options.supervisor.pause = 10ms;
    // Longer than any test: the upstream stays connected while it is quiet.
    options.supervisor.silence_limit = 600s;
    client::UpstreamSettings to_upstream;
    to_upstream.ws_url = [url = "ws://" + upstream_.base() + "/connect"] {
        return std::optional<std::string>(url);
    };
    options.supervisor.connect = [gate = gate_,
                                  connect = client::manager::upstream_connect(to_upstream)] {
        return through_gate(gate, connect);
    };
    options.connection_executors = loops_.all();
    auto started = Service::start(loops_.first(), std::move(options));
    if (!started) {
        throw std::runtime_error("the service did not start: " + started.error());
    }
    service_ = std::move(started).value();
    loops_.start();
}

LiveService::~LiveService() {
    // The tests' clients are gone by now; once the service has let go of
    // their streams, nothing but the state keeper waits on the broadcast
    // channel. A stream still waiting when the runtime stops would keep
    // itself alive through the channel and show as a leak.
    wait_receivers(1);
    loops_.stop();
}

data::Value LiveService::state() const {
    auto guard = service_->app()->state->lock();
    if (!guard) {
        throw std::runtime_error("the live state's lock is broken");
    }
    return guard->document();
}

std::size_t LiveService::receivers() const {
    return service_->app()->tx.receiver_count();
}

bool LiveService::wait_receivers(std::size_t count) const {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (receivers() != count) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace live::e2e
