// The probes on the metrics listener over the wire: "/ready" in each state
// of the feed and of a stop, and "/live", against the replay upstream, with
// the readiness clock in the test's hands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "abuse_support.hpp"
#include "live_fixture.hpp"
#include "metered_service.hpp"
#include "sse_client.hpp"
#include "test_support/generated_session.hpp"

namespace live::e2e {
namespace {

using namespace std::chrono_literals;

// A steady clock moved by hand.
struct HandClock {
    std::shared_ptr<std::atomic<std::int64_t>> ticks =
        std::make_shared<std::atomic<std::int64_t>>(0);

    void advance(std::chrono::steady_clock::duration by) const { ticks->fetch_add(by.count()); }
};

// The service's readiness on the hand clock, one upstream connection.
LiveSettings on_clock(const HandClock& clock,
                      LiveSettings settings = MeteredService::one_connection()) {
    settings.adjust = [ticks = clock.ticks](ServiceOptions& options) {
        options.readiness.max_age = 15s;
        options.readiness.clock = [ticks] {
            return std::chrono::steady_clock::time_point(
                std::chrono::steady_clock::duration(ticks->load()));
        };
    };
    return settings;
}

struct Answer {
    int status = 0;
    std::string content_type;
    std::string body;
};

Answer probe(std::uint16_t port, const std::string& path, Protocol protocol = Protocol::http1,
             const char* method = "GET") {
    auto client = Client::open(protocol, port, method, path);
    if (!client->wait_complete()) {
        return {};
    }
    return {client->head().status, client->head().header("content-type").value_or(""),
            client->body()};
}

bool answers(const MeteredService& service, int status, const std::string& body) {
    return eventually([&] {
        const Answer answer = probe(service.metrics_port(), "/ready");
        return answer.status == status && answer.body == body;
    });
}

// The state alone, then nothing: the only upstream message is the state.
replay::Recording state_only() {
    replay::Recording recording = test::generated_session(11, 1s);
    recording.frames.clear();
    return held_open(std::move(recording));
}

TEST(ReadinessProbes, NoStateThenReadyOnBothProtocolsThenStaleWhileLiveAnswersThroughout) {
    const HandClock clock;
    MeteredService service(state_only(), on_clock(clock));
    const std::uint16_t port = service.metrics_port();

    struct Row {
        Protocol protocol;
        const char* method;
        const char* path;
        int status;
        const char* body;  // HEAD: the body a GET gets, not sent
    };
    auto check = [&](const Row& row) {
        SCOPED_TRACE(std::string(name_of(row.protocol)) + " " + row.method + " " + row.path);
        const Answer answer = probe(port, row.path, row.protocol, row.method);
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(answer.body, std::string_view(row.method) == "HEAD" ? "" : row.body);
    };
    // Upstream held back: no state.
    for (const Row& row : {
             Row{Protocol::http1, "GET", "/ready", 503, "no state yet\n"},
             Row{Protocol::http2, "GET", "/ready", 503, "no state yet\n"},
             Row{Protocol::http1, "HEAD", "/ready", 503, ""},
             Row{Protocol::http1, "GET", "/live", 200, "live\n"},
             Row{Protocol::http2, "HEAD", "/live", 200, ""},
         }) {
        check(row);
    }
    EXPECT_EQ(service.sample("live_ready"), 0.0);
    EXPECT_EQ(service.sample("live_state_loaded"), 0.0);

    // The state arrives: ready.
    service.live().open_upstream();
    ASSERT_TRUE(answers(service, 200, "ready\n"));
    for (const Row& row : {
             Row{Protocol::http1, "GET", "/ready", 200, "ready\n"},
             Row{Protocol::http2, "GET", "/ready", 200, "ready\n"},
             Row{Protocol::http2, "HEAD", "/ready", 200, ""},
             Row{Protocol::http1, "GET", "/live", 200, "live\n"},
         }) {
        check(row);
    }
    const std::string text = service.scrape();
    EXPECT_EQ(MeteredService::value_of(text, "live_ready"), 1.0) << text;
    EXPECT_EQ(MeteredService::value_of(text, "live_state_loaded"), 1.0);
    // The last message's Unix time, a moment ago.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double last =
        MeteredService::value_of(text, "live_upstream_last_message_timestamp_seconds").value_or(0);
    EXPECT_GT(last, now - 60);
    EXPECT_LE(last, now + 1);

    // Nothing more from the upstream, which stays connected: stale once the
    // last message is as old as the limit.
    clock.advance(14s);
    check({Protocol::http1, "GET", "/ready", 200, "ready\n"});
    clock.advance(28s);
    check({Protocol::http1, "GET", "/ready", 503, "last message 42 s ago\n"});
    check({Protocol::http2, "GET", "/live", 200, "live\n"});
    EXPECT_EQ(service.sample("live_ready"), 0.0);
    EXPECT_EQ(service.sample("live_upstream_connected"), 1.0);
}

TEST(ReadinessProbes, AnUpstreamThatEndsItsStreamMakesTheInstanceUnready) {
    const HandClock clock;
    // The play ends and the upstream closes; the one connection let through
    // is used, so the relay stays disconnected, with the state it got.
    replay::Recording ends = test::generated_session(11, 1s);
    MeteredService service(ends, on_clock(clock));
    service.live().open_upstream();
    ASSERT_TRUE(answers(service, 503, "upstream disconnected\n"));
    EXPECT_EQ(service.sample("live_state_loaded"), 1.0);
    EXPECT_EQ(service.sample("live_upstream_connected"), 0.0);
    // Older than the limit as well: the disconnection is the reason given.
    clock.advance(60s);
    EXPECT_EQ(probe(service.metrics_port(), "/ready").body, "upstream disconnected\n");
}

TEST(ReadinessProbes, StoppingWhileAConnectionDrainsThenTheListenerCloses) {
    const HandClock clock;
    // 300 frames of 16 KB, one every 4 ms: a client that reads nothing holds
    // its connection open past the stop, until it goes.
    LiveSettings settings = on_clock(clock);
    MeteredService service(abuse::paced_session(300, 4ms, std::size_t{16} * 1024, 1s),
                           std::move(settings));
    LiveService& live = service.live();
    ClientOptions reads_nothing;
    reads_nothing.receive_buffer = 4096;
    reads_nothing.window = 65535;
    auto stuck = Client::get(Protocol::http1, live.port(), "/api/sse", {}, reads_nothing);
    live.open_upstream();
    ASSERT_TRUE(answers(service, 200, "ready\n"));
    // Its socket is full long before the last frame.
    ASSERT_TRUE(eventually([&] { return current_lap(live.state()) == 300; }));

    live.service().stop();
    // The stop drops the upstream; the reason given is the stop.
    ASSERT_TRUE(answers(service, 503, "stopping\n"));
    EXPECT_EQ(probe(service.metrics_port(), "/live").status, 200);
    EXPECT_EQ(service.sample("live_ready"), 0.0);
    EXPECT_GE(service.sample("live_connections_open").value_or(0), 1.0);
    EXPECT_FALSE(live.service().stopped());

    // The last connection goes: the metrics listener closes after it.
    stuck->close();
    ASSERT_TRUE(eventually([&] { return live.service().stopped(); }));
    EXPECT_THROW(probe(service.metrics_port(), "/ready"), std::runtime_error);
}

}  // namespace
}  // namespace live::e2e
