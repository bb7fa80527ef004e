// Compressed event streams built from the shared deflate stream: whatever a
// client's history (joining anywhere relative to a keyframe, keep-alives,
// falling behind), the bytes it receives decode, chunk by chunk, to exactly
// the event text a plain client receives.
#include <gtest/gtest.h>

#include <zlib.h>

#include "compression.hpp"
#include "cors.hpp"
#include "deflate.hpp"
#include "router.hpp"
#include "server/live.hpp"
#include "service_fixture.hpp"

namespace live {
namespace {

using namespace live::test;

class Inflater {
  public:
    Inflater() { EXPECT_EQ(inflateInit2(&z_, 16 + 15), Z_OK); }
    ~Inflater() { inflateEnd(&z_); }

    // The text this chunk completes; "<error>" when it does not decode.
    std::string feed(const std::string& chunk) {
        std::string out;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        z_.avail_in = static_cast<uInt>(chunk.size());
        char buffer[16384];
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buffer);
            z_.avail_out = sizeof buffer;
            const int result = inflate(&z_, Z_SYNC_FLUSH);
            if (result != Z_OK && result != Z_BUF_ERROR && result != Z_STREAM_END) {
                return "<error>";
            }
            out.append(buffer, sizeof buffer - z_.avail_out);
        } while (z_.avail_out == 0 || z_.avail_in != 0);
        return out;
    }

  private:
    z_stream z_{};
};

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
        if (!compressed || !*compressed || !plain || !*plain) {
            ADD_FAILURE() << "no chunk";
            return "";
        }
        last_piece_ = **compressed;
        EXPECT_EQ(inflater_.feed(*last_piece_), ***plain);
        return ***plain;
    }

    const http::Chunk& last_piece() const { return last_piece_; }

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
    Inflater inflater_;
    http::Chunk last_piece_;
};

struct Feed {
    explicit Feed(std::uint64_t keyframe_every)
        : render(server::live::make_renderer(keyframe_every)) {}

    // Publishes the next message as the fan-out does: rendered once, in order.
    client::consumers::PublishedPtr publish(AppState& app, client::consumers::PublishedPtr p) {
        auto published = std::const_pointer_cast<client::consumers::Published>(p);
        published->sequence = ++sequence;
        published->rendering = render(*published->message, published->sequence);
        app.tx.send(p);
        return p;
    }

    client::consumers::PublishedPtr publish_update(AppState& app, int n) {
        const std::string value = R"({"lines":{"44":{"gap":"+)" + std::to_string(n) +
                                  R"(.1"}},"n":)" + std::to_string(n) + "}";
        return publish(app, updates({{"timingData", value.c_str()}}));
    }

    client::consumers::Render render;
    std::uint64_t sequence = 0;
};

const compression::PrecompressedChunk& event_of(const client::consumers::PublishedPtr& p) {
    return std::static_pointer_cast<const server::live::Rendering>(p->rendering)->event;
}

TEST(SharedGzipTest, ClientsJoiningAnywhereDecodeEveryChunkAndAttachAtTheKeyframe) {
    constexpr std::uint64_t keyframe_every = 4;
    for (int join_at = 0; join_at < 6; ++join_at) {
        asio::io_context io;
        auto [app, keeper] = make_app(R"({"timingData":{}})");
        auto service = make_service(app, CorsPolicy{});
        Feed feed(keyframe_every);
        for (int i = 0; i < join_at; ++i) {
            feed.publish_update(*app, i);
        }
        Pair client(io, service);
        EXPECT_EQ(client.next().substr(0, 15), "event: initial\n");
        for (int i = join_at; i < join_at + 10; ++i) {
            auto p = feed.publish_update(*app, i);
            client.next();
            const auto& event = event_of(p);
            // From the first keyframe after joining on, the client sends the
            // shared pieces themselves; before it, the standalone ones.
            const bool after_keyframe = static_cast<std::uint64_t>(i) >=
                                        (static_cast<std::uint64_t>(join_at) + keyframe_every - 1) /
                                            keyframe_every * keyframe_every;
            EXPECT_EQ(client.last_piece() == event.shared, after_keyframe)
                << "joined at " << join_at << ", event " << i;
        }
    }
}

TEST(SharedGzipTest, KeepAlivesDetachUntilTheNextKeyframe) {
    asio::io_context io;
    auto [app, keeper] = make_app();
    std::const_pointer_cast<AppState>(app)->keep_alive = 30ms;
    auto service = make_service(app, CorsPolicy{});
    Feed feed(3);
    Pair client(io, service);
    client.next();                 // initial
    for (int i = 0; i < 4; ++i) {  // attached from event 3 on (keyframe)
        feed.publish_update(*app, i);
        client.next();
    }
    EXPECT_EQ(client.next(), ": keep-alive-text\n\n");
    auto p = feed.publish_update(*app, 4);
    client.next();
    EXPECT_NE(client.last_piece(), event_of(p).shared);  // detached by the keep-alive
    p = feed.publish_update(*app, 5);
    client.next();
    EXPECT_NE(client.last_piece(), event_of(p).shared);
    p = feed.publish_update(*app, 6);  // keyframe
    client.next();
    EXPECT_EQ(client.last_piece(), event_of(p).shared);
    p = feed.publish_update(*app, 7);
    client.next();
    EXPECT_EQ(client.last_piece(), event_of(p).shared);
}

TEST(SharedGzipTest, AClientThatFellBehindDecodesItsFreshInitialAndRejoins) {
    asio::io_context io;
    auto [app, keeper] = make_app(R"({"n":0})");
    auto service = make_service(app, CorsPolicy{});
    Feed feed(5);
    Pair client(io, service);
    client.next();
    for (int i = 0; i < 7; ++i) {
        feed.publish_update(*app, i);
        client.next();
    }
    // 41 messages unread: both clients of the pair lose 9 and get a fresh
    // initial, then the 32 held (sequences 17 to 48): standalone pieces until
    // the keyframe at 21 (keyframes are 1, 6, 11, ...), shared ones from it on.
    std::vector<client::consumers::PublishedPtr> sent;
    for (int i = 7; i < 48; ++i) {
        set_state(*app, (R"({"n":)" + std::to_string(i) + "}").c_str());
        sent.push_back(feed.publish_update(*app, i));
    }
    EXPECT_EQ(client.next().substr(0, 15), "event: initial\n");
    for (std::size_t i = 9; i < sent.size(); ++i) {
        client.next();
        EXPECT_EQ(client.last_piece() == event_of(sent[i]).shared, sent[i]->sequence >= 21)
            << sent[i]->sequence;
    }
}

TEST(SharedGzipTest, ClientsOnOneVersionShareTheCompressedInitial) {
    asio::io_context io;
    auto [app, keeper] = make_app(R"({"a":[1,2,3]})");
    auto service = make_service(app, CorsPolicy{});
    Pair a(io, service);
    Pair b(io, service);
    a.next();
    b.next();
    EXPECT_EQ(a.last_piece(), b.last_piece());
    EXPECT_EQ(a.last_piece()->substr(0, 10), std::string(compression::gzip_header));
}

}  // namespace
}  // namespace live
