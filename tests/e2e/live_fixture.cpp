/*
 * Builds the in-process service that the end-to-end tests run against, wired to its own replay
 * server, along with helpers for recordings, frames and state. The supervisor's connect function
 * is wrapped so that each attempt first waits at a gate shared with the fixture. A test opens the
 * gate once its clients are in place, and the recorded frames then flow into the live state.
 */
#include "live_fixture.hpp"

#include <stdexcept>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/client.hpp"
#include "client/supervisor.hpp"
#include "test_support/eventually.hpp"

namespace live::e2e {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Waits (polling, without log lines) until the gate lets a connection
// attempt through, then makes the attempt.
asio::awaitable<client::supervisor::ConnectResult> through_gate(
    std::shared_ptr<LiveService::Gate> gate, client::supervisor::Connect connect) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // With a limit of 1, the first attempt raises passed to 1 and later ones keep polling here,
    // even though the gate is open.
    while (!gate->open.load() || gate->passed.load() >= gate->limit) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    // Counted before connecting, so an attempt that then fails has used up a passage too.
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
    // The offset is in recording time: at speed 4 the hour lasts 15 minutes.
    recording.frames.push_back({last + 3600s, "{}"});
    return recording;
}

std::string feed_element(const std::string& topic, const std::string& document) {
    // Both strings go in unescaped, so the document must already be valid JSON.
    return R"({"H":"Streaming","M":"feed","A":[")" + topic + "\"," + document +
           R"(,"2024-05-26T13:00:00.000Z"]})";
}

std::string random_text(std::mt19937_64& random, std::size_t size) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(size, 'A');
    for (char& c : text) {
        // The alphabet has 64 characters, which divides the generator's range evenly, so the
        // modulo favours none.
        c = alphabet[random() % alphabet.size()];
    }
    return text;
}

std::uint64_t current_lap(const data::Value& state) {
    const data::Value* lap = data::find_pointer(state, "/lapCount/currentLap");
    return lap != nullptr && lap->if_unsigned() != nullptr ? *lap->if_unsigned() : 0;
}

bool eventually(const std::function<bool()>& condition) {
    return test::eventually(condition, patience);
}

LiveService::LiveService(replay::Options upstream, LiveSettings settings)
    : upstream_(std::move(upstream)) {
    gate_->limit = settings.connections;

    ServiceOptions options;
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
    // The lambda shares ownership of the gate, so a waiting attempt never outlives it.
    options.supervisor.connect = [gate = gate_,
                                  connect = client::supervisor::upstream_connect(to_upstream)] {
        return through_gate(gate, connect);
    };
    options.restart_pause = 10ms;
    if (settings.adjust) {
        // Runs after connect is set, so a test can wrap the gated connect; a wrapper that throws
        // first leaves passed unchanged.
        settings.adjust(options);
    }
    service_ = std::make_unique<test::RunningService>(std::move(options));
}

// Members go in reverse order, so the service is destroyed before the upstream it connects to.
LiveService::~LiveService() = default;

}  // namespace live::e2e
