// HTTP/2 clients that open streams without limit: resetting each one as soon
// as it is open (rapid reset), or opening more at once than the server allows.
// The server refuses or closes as its limits say, releases every stream, and
// goes on serving everyone else.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <optional>
#include <string>
#include <vector>

#include "abuse_support.hpp"
#include "test_support/h2_client.hpp"

namespace live::e2e::abuse {
namespace {

constexpr std::uint32_t stream_limit = 8;

// Thousands of streams: only the sizes of their bodies are kept.
const test::H2Options counting_only{
    .receive_buffer = 0, .window = std::nullopt, .keep_bodies = false};

LiveSettings limited_streams() {
    LiveSettings settings;
    settings.server.max_concurrent_streams = stream_limit;
    return settings;
}

TEST(AbuseHttp2Test, RapidResetOfEventStreamsEndsWithEveryStreamReleased) {
    constexpr std::size_t streams = sanitized ? 1'000 : 10'000;
    constexpr std::size_t batch = 50;
    Abused abused(limited_streams());
    test::H2Client attacker(abused.port(), counting_only);
    std::size_t opened = 0;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (opened < streams && !attacker.ended() && std::chrono::steady_clock::now() < give_up) {
        std::vector<std::int32_t> ids;
        for (std::size_t i = 0; i < batch; ++i) {
            ids.push_back(attacker.request("GET", "/api/sse"));
            attacker.flush();  // the request goes out before its reset
            attacker.reset(ids.back());
        }
        attacker.flush();
        opened += batch;
        attacker.pump(0ms);
    }
    // Either the server put up with it, or it told the client to go away.
    if (!attacker.ended() && !attacker.goaway()) {
        EXPECT_EQ(opened, streams) << "ran out of time";
        // The connection still serves a request.
        const std::int32_t health = attacker.request("GET", "/api/health");
        attacker.flush();
        EXPECT_TRUE(
            attacker.run_until([&] { return attacker.streams().at(health).closed; }, patience));
        EXPECT_EQ(attacker.streams().at(health).status, 200);
    }
    // Never more event streams at once than the limit allows.
    EXPECT_LE(abused.live().receivers(), 2 + stream_limit);
    attacker.close();
    abused.expect_everyone_else_served();
}

TEST(AbuseHttp2Test, StreamsBeyondTheConcurrentLimitAreRefused) {
    constexpr std::size_t streams = 3 * stream_limit;
    Abused abused(limited_streams());
    test::H2Client greedy(abused.port(), counting_only);
    // All sent before the server's SETTINGS are read, so the client session
    // does not hold any back.
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < streams; ++i) {
        ids.push_back(greedy.request("GET", "/api/sse"));
    }
    ASSERT_TRUE(greedy.flush());
    auto settled = [&] {
        std::size_t answered = 0;
        std::size_t refused = 0;
        for (std::int32_t id : ids) {
            const auto& s = greedy.streams().at(id);
            answered += s.status == 200 && s.body_bytes > 0 ? 1 : 0;
            refused += s.closed && s.status == 0 ? 1 : 0;
        }
        return answered + refused == streams;
    };
    EXPECT_TRUE(greedy.run_until(settled, patience) || greedy.ended());

    std::size_t answered = 0;
    for (std::int32_t id : ids) {
        const auto& s = greedy.streams().at(id);
        SCOPED_TRACE("stream " + std::to_string(id));
        if (s.status == 200) {
            ++answered;
            EXPECT_FALSE(s.closed) << "an event stream ended";
        } else {
            EXPECT_TRUE(s.closed || greedy.ended());
            EXPECT_TRUE(s.error_code == NGHTTP2_REFUSED_STREAM ||
                        s.error_code == NGHTTP2_PROTOCOL_ERROR || greedy.ended())
                << "closed with error " << s.error_code;
        }
    }
    EXPECT_EQ(answered, greedy.ended() ? answered : stream_limit);
    EXPECT_LE(answered, stream_limit);
    EXPECT_EQ(abused.live().receivers(), 2 + answered);

    // Others are served meanwhile, and once the greedy client goes, all of
    // its streams are released.
    EXPECT_TRUE(health_answers(abused.port(), Protocol::http2));
    greedy.close();
    abused.expect_everyone_else_served();
}

}  // namespace
}  // namespace live::e2e::abuse
