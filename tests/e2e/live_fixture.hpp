// The whole service in process, with short durations, against a replay
// upstream on loopback. The upstream connection is held back until the test
// lets it through, so that clients can subscribe before the first state
// arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data/value.hpp"
#include "replay/server.hpp"
#include "sse_client.hpp"
#include "test_support/running_service.hpp"

namespace live::e2e {

struct LiveSettings {
    // Silence on an event stream before a keep-alive comment.
    std::chrono::milliseconds keep_alive{60'000};
    // How many upstream connections the gate lets through once opened; each
    // passage uses one.
    std::size_t connections = std::numeric_limits<std::size_t>::max();
    // Limits and durations of the HTTP server (production values by default).
    http::ServerOptions server;
    // Any other change to the service's options, made last.
    std::function<void(ServiceOptions&)> adjust;
};

// The replay upstream's options for a recording: no credentials checked.
[[nodiscard]] replay::Options upstream_for(replay::Recording recording, double speed = 1.0);

// The recording with a frame that carries nothing an hour after its last
// one: the upstream connection then stays open and quiet after the play.
[[nodiscard]] replay::Recording held_open(replay::Recording recording);

// One feed invocation of an upstream frame: `document` for `topic`.
[[nodiscard]] std::string feed_element(const std::string& topic, const std::string& document);

// `size` characters drawn from the base64 alphabet: bulk that does not
// compress.
[[nodiscard]] std::string random_text(std::mt19937_64& random, std::size_t size);

// The lap counter of a live state; 0 when there is none.
[[nodiscard]] std::uint64_t current_lap(const data::Value& state);

// Waits (polling) until the condition holds; false after the patience.
bool eventually(const std::function<bool()>& condition);

class LiveService {
  public:
    LiveService(replay::Options upstream, LiveSettings settings);
    ~LiveService();
    LiveService(const LiveService&) = delete;
    LiveService& operator=(const LiveService&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return service_->port(); }
    // Lets the supervisor's connection attempts through.
    void open_upstream() { gate_->open.store(true); }
    // Connection attempts that passed the gate.
    [[nodiscard]] std::size_t upstream_connections() const { return gate_->passed.load(); }

    [[nodiscard]] replay::Server& upstream() noexcept { return upstream_; }
    [[nodiscard]] Service& service() noexcept { return service_->service(); }
    // A copy of the live state document, taken under its lock.
    [[nodiscard]] data::Value state() const { return service_->state(); }
    // Readers of the feed: the state itself and one per open stream.
    [[nodiscard]] std::size_t receivers() const { return service_->readers(); }
    // Waits until the readers number `count`; false after the patience.
    bool wait_receivers(std::size_t count) const { return service_->wait_readers(count); }

    struct Gate {
        std::atomic<bool> open{false};
        std::atomic<std::size_t> passed{0};
        std::size_t limit = 0;
    };

  private:
    replay::Server upstream_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::unique_ptr<test::RunningService> service_;
};

}  // namespace live::e2e
