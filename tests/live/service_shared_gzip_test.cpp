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

// A gzip client and a plain client, read side by side.
class Pair {
  public:
    Pair(asio::io_context& io, const http::Handler& service) : io_(io) {
        gzip_ = request(service, true);
        plain_ = request(service, false);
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

TEST(SharedGzipTest, ClientsJoiningAnywhereDecodeEveryChunkAndAttachAtTheKeyframe) {
    constexpr std::uint64_t keyframe_every = 4;
    for (int join_at = 0; join_at < 6; ++join_at) {
        asio::io_context io;
        TestFeed feed(R"({"timingData":{}})", keyframe_every);
        auto service = routes::make_service(feed.app, CorsPolicy{});
        for (int i = 0; i < join_at; ++i) {
            feed.publish(gap_update(i));
        }
        Pair client(io, service);
        EXPECT_EQ(client.next().substr(0, 15), "event: initial\n");
        for (int i = join_at; i < join_at + 10; ++i) {
            auto event = feed.publish(gap_update(i));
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
    asio::io_context io;
    TestFeed feed("{}", 3);
    feed.app->keep_alive = 30ms;
    auto service = routes::make_service(feed.app, CorsPolicy{});
    Pair client(io, service);
    client.next();                 // initial
    for (int i = 0; i < 4; ++i) {  // attached from event 3 on (keyframe)
        feed.publish(gap_update(i));
        client.next();
    }
    EXPECT_EQ(client.next(), ": keep-alive-text\n\n");
    auto event = feed.publish(gap_update(4));
    client.next();
    EXPECT_NE(client.last_piece(), event->shared);  // detached by the keep-alive
    event = feed.publish(gap_update(5));
    client.next();
    EXPECT_NE(client.last_piece(), event->shared);
    event = feed.publish(gap_update(6));  // keyframe
    client.next();
    EXPECT_EQ(client.last_piece(), event->shared);
    event = feed.publish(gap_update(7));
    client.next();
    EXPECT_EQ(client.last_piece(), event->shared);
}

TEST(SharedGzipTest, AClientThatFellBehindDecodesItsFreshInitialAndRejoins) {
    asio::io_context io;
    TestFeed feed(R"({"n":0})", 5);
    auto service = routes::make_service(feed.app, CorsPolicy{});
    Pair client(io, service);
    client.next();
    for (int i = 0; i < 7; ++i) {
        feed.publish(gap_update(i));
        client.next();
    }
    // 41 events unread: both clients of the pair lose some and get a fresh
    // initial of the state after all of them; the next events come as
    // standalone pieces until a keyframe (keyframes are 1, 6, 11, ...), then
    // as shared ones.
    for (int i = 7; i < 48; ++i) {
        feed.publish(gap_update(i));
    }
    EXPECT_EQ(client.next().substr(0, 15), "event: initial\n");
    for (int i = 48; i < 60; ++i) {
        auto event = feed.publish(gap_update(i));
        client.next();
        EXPECT_EQ(client.last_piece() == event->shared, event->sequence >= 51) << event->sequence;
    }
}

TEST(SharedGzipTest, ClientsOnOneVersionShareTheCompressedInitial) {
    asio::io_context io;
    TestFeed feed(R"({"a":[1,2,3]})");
    auto service = routes::make_service(feed.app, CorsPolicy{});
    Pair a(io, service);
    Pair b(io, service);
    a.next();
    b.next();
    EXPECT_EQ(a.last_piece(), b.last_piece());
    EXPECT_EQ(a.last_piece()->substr(0, 10), std::string(compression::gzip_header));
}

TEST(SharedGzipTest, AStreamThatEndsCompletesTheGzipMember) {
    asio::io_context io;
    TestFeed feed(R"({"a":1})", 3);
    auto service = routes::make_service(feed.app, CorsPolicy{});
    Pair client(io, service);
    client.next();
    for (int i = 0; i < 5; ++i) {
        feed.publish(gap_update(i));
        client.next();
    }
    feed.app->feed->close();
    auto trailer = run(io, pull(client.gzip_body()));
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
