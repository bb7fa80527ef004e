// The whole service in process against two replay upstreams: a faulty one that
// takes the first connection attempts, and a healthy one that takes every
// attempt after them once the test lets it. Attempts go the production way:
// a negotiation against the upstream's base, then the WebSocket upgrade with
// the negotiated credentials (or WS_URL, when a test selects it).
//
// Also here: event streams read side by side while the test waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/value.hpp"
#include "event_reader.hpp"
#include "replay/server.hpp"
#include "sse_client.hpp"
#include "test_support/process.hpp"
#include "test_support/running_service.hpp"

namespace live::e2e::faults {

// How the faulty attempts find the faulty upstream. The healthy ones always
// negotiate.
enum class Reach : std::uint8_t {
    negotiate,  // WS_URL unset: negotiate with the base, then connect
    ws_url,     // WS_URL names the faulty upstream's connect endpoint
};

struct FaultSettings {
    Reach reach = Reach::negotiate;
    // The faulty upstream serves https and wss (its options carry the files).
    bool faulty_tls = false;
    // Connection attempts that go to the faulty upstream before any goes to
    // the healthy one.
    std::size_t faulty_attempts = 2;
    std::chrono::milliseconds pause{20};
    std::chrono::milliseconds silence_limit{10'000};
    std::chrono::milliseconds keep_alive{100};
    // Limits of the faulty attempts (shortened where the fault is that
    // nothing comes); the healthy attempts always keep the production limits.
    std::chrono::milliseconds negotiate_head_limit{5000};
    std::chrono::milliseconds connect_limit{10'000};
};

class FaultService {
  public:
    // Starts both upstreams and the service; no attempt is made before
    // open_upstream().
    FaultService(replay::Options faulty, replay::Options healthy, FaultSettings settings);
    FaultService(const FaultService&) = delete;
    FaultService& operator=(const FaultService&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return service_->port(); }
    [[nodiscard]] replay::Server& faulty() noexcept { return faulty_; }
    [[nodiscard]] replay::Server& healthy() noexcept { return healthy_; }

    // Lets the attempts to the faulty upstream through.
    void open_upstream();
    // Lets the attempts after the faulty ones reach the healthy upstream.
    void release_healthy();
    // Attempts that have begun, counting one that waits for release_healthy().
    [[nodiscard]] std::size_t attempts() const;

    // A copy of the live state document, taken under its lock.
    [[nodiscard]] data::Value state() const;
    // Waits until the broadcast channel has `count` receivers.
    bool wait_receivers(std::size_t count) const;

    struct Route;

  private:
    replay::Server faulty_;
    replay::Server healthy_;
    std::shared_ptr<Route> route_;
    std::unique_ptr<test::RunningService> service_;
};

// Event streams of the service, read in turn so that none stalls on its flow
// control while the test waits for something else.
class Watchers {
  public:
    struct Kind {
        Protocol protocol;
        bool gzip;
    };

    Watchers(std::uint16_t port, const std::vector<Kind>& kinds);

    // Reads every stream until done() holds; false after the limit.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = patience);

    [[nodiscard]] std::size_t size() const noexcept { return readers_.size(); }
    [[nodiscard]] const Kind& kind(std::size_t i) const { return kinds_.at(i); }
    [[nodiscard]] Client& client(std::size_t i) { return *clients_.at(i); }
    // Items so far, keep-alive comments included.
    [[nodiscard]] const std::vector<std::string>& items(std::size_t i) const {
        return readers_.at(i)->items();
    }

  private:
    std::vector<Kind> kinds_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<std::unique_ptr<EventReader>> readers_;
};

}  // namespace live::e2e::faults
