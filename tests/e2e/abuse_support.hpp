// Helpers for the tests of clients that misbehave: the process's open
// descriptors and resident memory, a paced recording, a well-behaved event
// stream read on a thread of its own while the test abuses the service, and
// the options of raw loopback sockets. Header-only: every wait is bounded.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "event_reader.hpp"
#include "live_fixture.hpp"
#include "sse_client.hpp"
#include "sse_text.hpp"
#include "test_support/loopback_socket.hpp"
#include "test_support/proc_stats.hpp"

namespace live::e2e::abuse {

#ifdef LIVE_SANITIZED
// Sanitizers slow everything down 3 to 10 times and keep freed memory in
// quarantine: loads are scaled down, resident memory is not compared.
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

using test::describe_descriptors;
using test::open_descriptors;
using test::resident_bytes;

// The upstream connection is up and its state applied.
inline bool wait_upstream_state(const LiveService& live) {
    return eventually([&] { return data::find_pointer(live.state(), "/lapCount") != nullptr; });
}

// What the process holds before the abuse; the test expects it back after.
struct Baseline {
    std::size_t descriptors = open_descriptors();
    std::size_t resident = resident_bytes();

    // The descriptors return to the baseline (connections close
    // asynchronously, so this waits for them).
    [[nodiscard]] bool descriptors_back() const {
        return eventually([this] { return open_descriptors() <= descriptors; });
    }
    [[nodiscard]] std::size_t resident_growth() const {
        const std::size_t now = resident_bytes();
        return now > resident ? now - resident : 0;
    }
};

// `frames` frames, one every `period` after `lead`: the lap counter (1, 2,
// ...) and a string of `bulk` random bytes in one of four slots, so the live
// state stays the same size however long the play. Quiet and open after the
// last frame.
inline replay::Recording paced_session(std::size_t frames, std::chrono::milliseconds period,
                                       std::size_t bulk, std::chrono::milliseconds lead = 0ms) {
    replay::Recording recording;
    recording.state = R"({"LapCount":{"CurrentLap":0},"Bulk":{}})";
    std::mt19937_64 random(23);
    for (std::size_t i = 1; i <= frames; ++i) {
        const std::string filler = random_text(random, bulk);
        const std::string n = std::to_string(i);
        recording.frames.push_back(
            {lead + period * static_cast<long>(i),
             R"({"M":[)" + feed_element("LapCount", R"({"CurrentLap":)" + n + "}") + "," +
                 feed_element("Bulk",
                              R"({"Slot)" + std::to_string(i % 4) + R"(":")" + filler + "\"}") +
                 "]}"});
    }
    return held_open(std::move(recording));
}

// The events a client subscribed before the upstream connected receives: the
// empty initial state, then the recording's events.
inline std::vector<std::string> expected_events(const replay::Recording& recording) {
    std::vector<std::string> expected = {event_text("initial", data::Object{})};
    for (std::string& event : connection_events(recording)) {
        expected.push_back(std::move(event));
    }
    return expected;
}

// A well-behaved event stream (HTTP/1.1, plain), read on a thread of its own
// from construction until stop(). Open it before the upstream is let through;
// after stop() the test reads on through reader() on its own thread.
class Watcher {
  public:
    explicit Watcher(std::uint16_t port)
        : client_(Client::get(Protocol::http1, port, "/api/sse")), reader_(*client_, false) {
        if (!reader_.wait_items(1)) {
            throw std::runtime_error("the watching stream got no initial event");
        }
        thread_ = std::thread([this] {
            const auto give_up = std::chrono::steady_clock::now() + 10min;
            while (!stop_.load() && std::chrono::steady_clock::now() < give_up &&
                   !client_->ended()) {
                reader_.wait_items(reader_.items().size() + 1, 20ms);
            }
        });
    }
    ~Watcher() { stop(); }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    void stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // After stop() only.
    [[nodiscard]] EventReader& reader() noexcept { return reader_; }

    // After stop(): reads until `count` items have arrived, then tells where
    // they differ from the first `count` expected ones (empty when they match).
    [[nodiscard]] std::string check_prefix(const std::vector<std::string>& expected,
                                           std::size_t count) {
        count = std::min(count, expected.size());
        if (!reader_.wait_items(count)) {
            return "the watching stream stopped after " + std::to_string(reader_.items().size()) +
                   " items";
        }
        const std::vector<std::string> head(reader_.items().begin(),
                                            reader_.items().begin() + static_cast<long>(count));
        return difference(head, std::vector<std::string>(
                                    expected.begin(), expected.begin() + static_cast<long>(count)));
    }

  private:
    std::unique_ptr<Client> client_;
    EventReader reader_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// "/api/health" answers 200 with its document.
inline bool health_answers(std::uint16_t port, Protocol protocol = Protocol::http1) {
    auto client = fetch(protocol, port, "GET", "/api/health");
    return client->complete() && client->head().status == 200 &&
           client->body() == R"({"success":true})";
}

// The service with a feed running, a watching stream, and the process's
// baseline; at the end, everything is checked back.
class Abused {
  public:
    explicit Abused(LiveSettings settings)
        : recording_(paced_session(600, 10ms, 128)),
          expected_(expected_events(recording_)),
          live_(upstream_for(recording_), settings),
          watcher_(live_.port()) {
        live_.open_upstream();
        if (!wait_upstream_state(live_)) {
            throw std::runtime_error("the upstream's state never arrived");
        }
        baseline_.emplace();
    }

    [[nodiscard]] std::uint16_t port() const noexcept { return live_.port(); }
    [[nodiscard]] const LiveService& live() const noexcept { return live_; }
    [[nodiscard]] LiveService& live() noexcept { return live_; }

    void expect_everyone_else_served() {
        EXPECT_TRUE(health_answers(port()));
        EXPECT_TRUE(health_answers(port(), Protocol::http2));
        EXPECT_TRUE(live_.wait_receivers(2)) << live_.receivers() << " receivers left";
        EXPECT_TRUE(baseline_->descriptors_back())
            << open_descriptors() << " descriptors open, " << baseline_->descriptors << " before:\n"
            << describe_descriptors();
        watcher_.stop();
        const std::size_t seen = watcher_.reader().items().size();
        EXPECT_EQ(watcher_.check_prefix(expected_, seen + 3), "");
    }

  private:
    replay::Recording recording_;
    std::vector<std::string> expected_;
    LiveService live_;
    Watcher watcher_;
    // Taken once the upstream connection is up.
    std::optional<Baseline> baseline_;
};

// The four ways to follow the event stream, taken in turn by the tests.
struct StreamKind {
    Protocol protocol;
    bool gzip;
};
inline constexpr StreamKind stream_kinds[] = {{Protocol::http1, false},
                                              {Protocol::http1, true},
                                              {Protocol::http2, false},
                                              {Protocol::http2, true}};

// Raw loopback connections of these tests: a send that the server never takes
// fails after the patience.
inline const test::SocketOptions raw_socket{
    .receive_buffer = 0,
    .send_limit = std::chrono::duration_cast<std::chrono::seconds>(patience),
    .source = {}};

// The status codes of the HTTP/1.1 responses in `text`, in order.
inline std::vector<int> response_statuses(std::string_view text) {
    std::vector<int> statuses;
    for (std::size_t at = text.find("HTTP/1."); at != std::string_view::npos;
         at = text.find("HTTP/1.", at + 1)) {
        if (at + 12 <= text.size() && text[at + 8] == ' ') {
            statuses.push_back(std::atoi(std::string(text.substr(at + 9, 3)).c_str()));
        }
    }
    return statuses;
}

}  // namespace live::e2e::abuse
