// Compressed event streams built from the shared deflate stream: whatever a
// client's history (joining anywhere relative to a keyframe, keep-alives,
// falling behind), the bytes it receives decode, chunk by chunk, to exactly
// the event text a plain client receives.
#include <gtest/gtest.h>

#include "compression/compress_sse.hpp"
#include "compression/deflate.hpp"
#include "cors.hpp"
#include "routes/routes.hpp"
#include "routes/sse.hpp"
#include "service_fixture.hpp"
#include "test_support/gzip_decoder.hpp"

namespace live {
namespace {

using namespace live::test;

// A test feed and the routes over it, with the loop that runs them.
struct Relay {
    explicit Relay(const char* document,
                   std::uint64_t keyframe_every = compression::keyframe_interval)
        : feed(document, keyframe_every) {}

    asio::io_context io;
    TestFeed feed;
    http::Handler service = routes::make_service(feed.app, CorsPolicy{});
};

// A gzip client and a plain client of a relay, read side by side.
class Pair {
  public:
    explicit Pair(Relay& relay) : io_(relay.io) {
        gzip_ = request(relay.service, true);
        plain_ = request(relay.service, false);
        EXPECT_EQ(gzip_.headers.find("content-encoding"), "gzip");
    }

    // Reads one chunk from both; the gzip one must decode to the plain one.
    // Returns the plain text.
    std::string next() {
        auto compressed = run(io_, pull(gzip_.body.stream()));
        auto plain = run(io_, pull(plain_.body.stream()));
        if (!compressed || !std::holds_alternative<http::Chunk>(*compressed) || !plain ||
            !std::holds_alternative<http::Chunk>(*plain)) {
            ADD_FAILURE() << "no chunk";
            return "";
        }
        last_piece_ = std::get<http::Chunk>(*compressed);
        const std::string& text = *std::get<http::Chunk>(*plain);
        EXPECT_EQ(decoder_.decode(*last_piece_), text) << decoder_.error();
        return text;
    }

    const http::Chunk& last_piece() const { return last_piece_; }
    http::BodyStream* gzip_body() const { return gzip_.body.stream(); }
    // Feeds the last bytes of the gzip body; whether they end the member with
    // its trailer checked.
    bool finish(const std::string& bytes) {
        EXPECT_EQ(decoder_.decode(bytes), "") << decoder_.error();
        return decoder_.ended();
    }

  private:
    http::Response request(const http::Handler& service, bool gzip) {
        http::Request r("GET", "/api/sse");
        if (gzip) {
            r.headers.add("accept-encoding", "gzip");
        }
        return *run(io_, call(service, std::move(r)));
    }

    asio::io_context& io_;
    http::Response gzip_;
    http::Response plain_;
    test::GzipDecoder decoder_;
    http::Chunk last_piece_;
};

// An update of one driver's gap, numbered.
client::Message gap_update(int n) {
    const std::string value = R"({"lines":{"44":{"gap":"+)" + std::to_string(n) + R"(.1"}},"n":)" +
                              std::to_string(n) + "}";
    return updates({{"timingData", value.c_str()}});
}

// Publishes the gap updates numbered [from, to), the client reading each.
void publish_and_read(TestFeed& feed, Pair& client, int from, int to) {
    for (int i = from; i < to; ++i) {
        feed.publish(gap_update(i));
        client.next();
    }
}

TEST(SharedGzipTest, ClientsJoiningAnywhereDecodeEveryChunkAndAttachAtTheKeyframe) {
    constexpr std::uint64_t keyframe_every = 4;
    for (int join_at = 0; join_at < 6; ++join_at) {
        Relay relay(R"({"timingData":{}})", keyframe_every);
        for (int i = 0; i < join_at; ++i) {
            relay.feed.publish(gap_update(i));
        }
        Pair client(relay);
        EXPECT_EQ(client.next().substr(0, 15), "event: initial\n");
        for (int i = join_at; i < join_at + 10; ++i) {
            auto event = relay.feed.publish(gap_update(i));
            client.next();
            // From the first keyframe after joining on, the client sends the
            // shared pieces themselves; before it, the standalone ones.
            const bool after_keyframe = static_cast<std::uint64_t>(i) >=
                                        (static_cast<std::uint64_t>(join_at) + keyframe_every - 1) /
                                            keyframe_every * keyframe_every;
            EXPECT_EQ(client.last_piece() == event->shared, after_keyframe)
                << "joined at " << join_at << ", event " << i;
        }
    }
}

TEST(SharedGzipTest, KeepAlivesDetachUntilTheNextKeyframe) {
    Relay relay("{}", 3);
    relay.feed.app->keep_alive = 30ms;
    Pair client(relay);
    client.next();                               // initial
    publish_and_read(relay.feed, client, 0, 4);  // attached from event 3 on (keyframe)
    EXPECT_EQ(client.next(), ": keep-alive-text\n\n");
    auto event = relay.feed.publish(gap_update(4));
    client.next();
    EXPECT_NE(client.last_piece(), event->shared);  // detached by the keep-alive
    event = relay.feed.publish(gap_update(5));
    client.next();
    EXPECT_NE(client.last_piece(), event->shared);
    event = relay.feed.publish(gap_update(6));  // keyframe
    client.next();
    EXPECT_EQ(client.last_piece(), event->shared);
    event = relay.feed.publish(gap_update(7));
    client.next();
    EXPECT_EQ(client.last_piece(), event->shared);
}

TEST(SharedGzipTest, AClientThatFellBehindDecodesItsFreshInitialAndRejoins) {
    Relay relay(R"({"n":0})", 5);
    Pair client(relay);
    client.next();
    publish_and_read(relay.feed, client, 0, 7);
    // 41 events unread: both clients of the pair lose some and get a fresh
    // initial of the state after all of them; the next events come as
    // standalone pieces until a keyframe (keyframes are 1, 6, 11, ...), then
    // as shared ones.
    for (int i = 7; i < 48; ++i) {
        relay.feed.publish(gap_update(i));
    }
    EXPECT_EQ(client.next().substr(0, 15), "event: initial\n");
    for (int i = 48; i < 60; ++i) {
        auto event = relay.feed.publish(gap_update(i));
        client.next();
        EXPECT_EQ(client.last_piece() == event->shared, event->sequence >= 51) << event->sequence;
    }
}

TEST(SharedGzipTest, ClientsOnOneVersionShareTheCompressedInitial) {
    Relay relay(R"({"a":[1,2,3]})");
    Pair a(relay);
    Pair b(relay);
    a.next();
    b.next();
    EXPECT_EQ(a.last_piece(), b.last_piece());
    EXPECT_EQ(a.last_piece()->substr(0, 10), std::string(compression::gzip_header));
}

TEST(SharedGzipTest, AStreamThatEndsCompletesTheGzipMember) {
    Relay relay(R"({"a":1})", 3);
    Pair client(relay);
    client.next();
    publish_and_read(relay.feed, client, 0, 5);
    relay.feed.app->feed->close();
    auto trailer = run(relay.io, pull(client.gzip_body()));
    ASSERT_TRUE(trailer && std::holds_alternative<http::Chunk>(*trailer));
    EXPECT_TRUE(client.finish(*std::get<http::Chunk>(*trailer)));
}

TEST(SharedGzipTest, TheRendererStartsAfreshAfterARestart) {
    compression::EventRenderer renderer(10);
    EXPECT_TRUE(renderer.render("a")->keyframe);
    EXPECT_FALSE(renderer.render("b")->keyframe);
    renderer.restart();
    auto event = renderer.render("c");
    EXPECT_TRUE(event->keyframe);
    EXPECT_EQ(event->sequence, 3u);
    EXPECT_FALSE(event->standalone);  // a keyframe's shared piece stands alone
}

}  // namespace
}  // namespace live
