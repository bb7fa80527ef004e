// Topic selection over the wire: a stream that asks for some topics gets an
// "initial" with those members alone and updates with those pairs alone, a
// message with none of them is no event; a malformed selection is refused
// with a reason; a new selection past the limit is told to come back later.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "abuse_support.hpp"
#include "data/json.hpp"

namespace live::e2e::abuse {
namespace {

// Frame i updates the lap counter; every second frame also fills a bulk slot.
replay::Recording two_topics(std::size_t frames) {
    replay::Recording recording;
    recording.state = R"({"LapCount":{"CurrentLap":0},"Bulk":{}})";
    for (std::size_t i = 1; i <= frames; ++i) {
        std::string elements =
            feed_element("LapCount", R"({"CurrentLap":)" + std::to_string(i) + "}");
        if (i % 2 == 0) {
            elements += "," + feed_element("Bulk", R"({"Slot)" + std::to_string(i % 4) + R"(":"b)" +
                                                       std::to_string(i) + "\"}");
        }
        recording.frames.push_back(
            {std::chrono::milliseconds(10 * static_cast<long>(i)), R"({"M":[)" + elements + "]}"});
    }
    return held_open(std::move(recording));
}

TEST(SseTopicsTest, AStreamSeesOnlyItsTopicsAndNoEventForAMessageWithoutThem) {
    constexpr std::size_t frames = 40;
    const replay::Recording recording = two_topics(frames);
    // What a stream of "bulk" alone receives: the empty state it joins on,
    // the upstream's state with its bulk member alone, and the updates of the
    // frames that fill a slot.
    std::vector<std::string> expected = {event_text("initial", data::Object{}),
                                         event_text("initial", *data::read_json(R"({"bulk":{}})"))};
    for (std::size_t i = 2; i <= frames; i += 2) {
        expected.push_back(
            event_text("update", *data::read_json(R"({"bulk":{"slot)" + std::to_string(i % 4) +
                                                  R"(":"b)" + std::to_string(i) + "\"}}")));
    }
    for (const StreamKind& kind : stream_kinds) {
        SCOPED_TRACE(std::string(name_of(kind.protocol)) + (kind.gzip ? ", gzip" : ", plain"));
        LiveSettings settings;
        settings.connections = 1;
        LiveService live(upstream_for(recording), settings);
        auto selected = Client::get(kind.protocol, live.port(), "/api/sse?topics=bulk,bulk",
                                    encoding_headers(kind.gzip));
        auto laps = Client::get(kind.protocol, live.port(), "/api/sse?topics=lapCount,zzz",
                                encoding_headers(kind.gzip));
        ASSERT_TRUE(live.wait_receivers(3));
        live.open_upstream();
        EventReader reader(*selected, kind.gzip);
        ASSERT_TRUE(reader.wait_items(expected.size()));
        EXPECT_EQ(difference(reader.items(), expected), "");
        // The other selection: the lap counter of every frame, nothing of bulk.
        EventReader lap_reader(*laps, kind.gzip);
        ASSERT_TRUE(lap_reader.wait_items(2 + frames));
        EXPECT_EQ(lap_reader.items()[1],
                  event_text("initial", *data::read_json(R"({"lapCount":{"currentLap":0}})")));
        EXPECT_EQ(lap_reader.items().back(),
                  event_text("update", *data::read_json(R"({"lapCount":{"currentLap":40}})")));
    }
}

TEST(SseTopicsTest, AMalformedSelectionIsAnswered400WithItsReason) {
    LiveService live(upstream_for(held_open(replay::Recording{})), {});
    std::string many = "t0";
    for (int i = 1; i < 65; ++i) {
        many += ",t" + std::to_string(i);
    }
    const struct {
        std::string query;
        std::string reason;
    } rows[] = {
        {"topics=", "topics: no topic named\n"},
        {"topics=a,,b", "topics: \"\" is not a topic name (1 to 64 ASCII letters and digits)\n"},
        {"topics=timing-data",
         "topics: \"timing-data\" is not a topic name (1 to 64 ASCII letters and digits)\n"},
        {"topics=" + many, "topics: more than 64 names\n"},
    };
    for (const Protocol protocol : {Protocol::http1, Protocol::http2}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(name_of(protocol)) + " " + row.query);
            auto client = fetch(protocol, live.port(), "GET", "/api/sse?" + row.query);
            EXPECT_EQ(client->head().status, 400);
            EXPECT_EQ(client->head().header("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(client->body(), row.reason);
        }
    }
    // Escaped commas are commas.
    auto escaped = Client::get(Protocol::http1, live.port(), "/api/sse?topics=a%2Cb");
    ASSERT_TRUE(escaped->wait_head());
    EXPECT_EQ(escaped->head().status, 200);
}

TEST(SseTopicsTest, ANewSelectionPastTheLimitIsToldToComeBackLater) {
    LiveSettings settings;
    settings.adjust = [](ServiceOptions& options) { options.max_topic_sets = 2; };
    LiveService live(upstream_for(held_open(replay::Recording{})), settings);
    auto a = Client::get(Protocol::http1, live.port(), "/api/sse?topics=a");
    auto b = Client::get(Protocol::http2, live.port(), "/api/sse?topics=b");
    ASSERT_TRUE(live.wait_receivers(3));
    // A third selection: a stream that holds a retry field of 2 to 10 s, and ends.
    for (const Protocol protocol : {Protocol::http1, Protocol::http2}) {
        SCOPED_TRACE(name_of(protocol));
        auto refused = fetch(protocol, live.port(), "GET", "/api/sse?topics=c");
        EXPECT_EQ(refused->head().status, 200);
        EXPECT_EQ(refused->head().header("content-type"), "text/event-stream");
        const Event retry = parse_item(refused->body());
        EXPECT_GE(retry.retry, 2000u);
        EXPECT_LE(retry.retry, 10000u);
        EXPECT_EQ(refused->body(), "retry: " + std::to_string(retry.retry) + "\n\n");
    }
    // A selection in use is served, in any order of its topics.
    auto again = Client::get(Protocol::http1, live.port(), "/api/sse?topics=a,a");
    ASSERT_TRUE(again->wait_head());
    EXPECT_EQ(again->head().status, 200);
    EXPECT_TRUE(live.wait_receivers(4));
}

}  // namespace
}  // namespace live::e2e::abuse
