/*
 * Plays a generated session through a replay server into a running service, then polls the
 * service's state until its JSON text equals the state computed directly from the same recording.
 */
#include <gtest/gtest.h>

#include <thread>

#include "data/json.hpp"
#include "replay/server.hpp"
#include "test_support/generated_session.hpp"
#include "test_support/played_state.hpp"
#include "test_support/running_service.hpp"

namespace live {
namespace {

using namespace std::chrono_literals;

TEST(FeedTest, TheLiveStateEndsAsTheRecordingsStateWithEveryUpdateMerged) {
    replay::Options upstream;
    upstream.recording = test::generated_session(11, 20s);
#ifdef LIVE_SANITIZED
    upstream.speed = 2;
#else
    upstream.speed = 10;
#endif
    // The service is given a WebSocket URL directly below, so no credentials come from a
    // negotiation.
    upstream.check_credentials = false;
    // A frame that carries nothing, long after the last one: the connection
    // stays open, so no reconnect replaces the state before it is read.
    upstream.recording.frames.push_back({upstream.recording.frames.back().offset + 3600s, "{}"});
    replay::Server server(upstream);
    const std::string expected = data::to_json(test::played_state(upstream.recording));

    ServiceOptions options;
    options.supervisor.pause = 10ms;
    // Longer than the 30 s of polling below, so the quiet after the last update cannot count as
    // silence and cause a reconnect.
    options.supervisor.silence_limit = 60s;
    options.upstream.ws_url = [url = "ws://" + server.base() + "/connect"] {
        return std::optional<std::string>(url);
    };
    test::RunningService service(options);

    std::string actual;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
        actual = data::to_json(service.state());
        if (actual == expected) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Comparing sizes first gives a short hint on failure; EXPECT_TRUE then keeps both whole
    // documents out of the output.
    EXPECT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected);
}

}  // namespace
}  // namespace live
