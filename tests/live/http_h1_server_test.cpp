// HTTP/1.1 over loopback: persistent connections, streamed bodies, HEAD,
// release of a quiet stream when its client leaves, limits and timeouts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "http_test_support.hpp"

namespace live::http::test {
namespace {

// The routes and the test share one probe, so the test can see how often bodies were read and when
// they were released. The lambdas hold their own shared pointer to it and do not depend on the
// fixture's lifetime.
struct Fixture {
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();

    Handler handler() {
        Routes routes;
        routes["/hello"] = [](const Request&) { return text_response(200, "hello world"); };
        routes["/stream"] = [p = probe](const Request&) {
            Headers h;
            h.add("content-type", "text/event-stream");
            h.add("cache-control", "no-cache");
            // The chunks differ widely in size, from 1 byte to 20000, and the first contains line
            // breaks, so merged or split chunks are noticed.
            return Response(
                200, std::move(h),
                scripted_stream({"event: a\ndata: 1\n\n", "x", std::string(20000, 'y')}, false, p));
        };
        // Sends one chunk and then stays open without data, until something outside ends it.
        routes["/quiet"] = [p = probe](const Request&) {
            return Response(200, Headers{}, scripted_stream({"first"}, true, p));
        };
        return route_handler(std::move(routes));
    }
};

using Served = test::Served<Fixture, LoopbackSocket>;

// Binds a client to a chosen loopback address, so that one machine can play several clients for
// the per-address limit.
live::test::SocketOptions from(const char* source) {
    live::test::SocketOptions options;
    options.source = source;
    return options;
}

// A client that takes nothing loses its connection once the write timeout
// has passed without progress, and its body is released; a client that
// reads is served meanwhile.
TEST(Http1Server, AClientThatTakesNothingIsClosedAtTheWriteTimeout) {
    auto probe = std::make_shared<Probe>();
    Routes routes = {};
    routes["/flood"] = [probe](const Request&) {
        // 64 chunks of 1 MiB are far more than the socket buffers take in, so the server's writes
        // must stall while the client reads nothing.
        std::vector<std::string> chunks(64, std::string(1024 * 1024, 'f'));
        return Response(200, Headers{}, scripted_stream(std::move(chunks), true, probe));
    };
    routes["/hello"] = [](const Request&) { return text_response(200, "hello world"); };
    ServerOptions options;
    options.write_timeout = std::chrono::milliseconds(200);
    TestServer server(route_handler(std::move(routes)), options);

    live::test::SocketOptions small;
    // A small receive buffer makes the stall come early.
    small.receive_buffer = 4096;
    LoopbackSocket stuck(server.port(), small);
    ASSERT_TRUE(stuck.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The stuck client neither reads nor closes, so only the write timeout can release the body.
    EXPECT_TRUE(probe->wait_destroyed(1));
    EXPECT_LT(probe->next_calls(), 64);  // it never got near the end

    // A new connection shows that the server still serves others after it has dropped the stuck
    // one.
    LoopbackSocket reader(server.port());
    std::string pending;
    ASSERT_TRUE(reader.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = read_responses(reader, 1, pending);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 200);
}

TEST(Http1Server, ConnectionsPastALimitAreAnswered503AndClosed) {
    struct Case {
        const char* name;
        std::size_t total;
        std::size_t per_address;
        const char* second_source;  // where the over-limit connection comes from
    };
    // A limit of 0 means no limit: each case sets one and leaves the other off. The total is
    // tested from a second address to show that the address plays no part, the per-address limit
    // from the same one.
    const std::vector<Case> cases = {
        {"total", 2, 0, "127.0.0.2"},
        {"per address", 0, 2, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ServerOptions options;
        options.max_connections = c.total;
        options.max_connections_per_address = c.per_address;
        TestServer server(f.handler(), options);
        // Held by pointer so that it can be closed in the middle of the test. It sends no request
        // and still takes up a place.
        auto first = std::make_unique<LoopbackSocket>(server.port(), from("127.0.0.1"));
        LoopbackSocket second(server.port(), from("127.0.0.1"));
        std::string pending;
        // An answer on the second connection shows that the server has taken in both, so the next
        // one is surely past the limit.
        ASSERT_TRUE(second.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_EQ(read_responses(second, 1, pending).size(), 1u);  // counted in by now

        LoopbackSocket refused(server.port(), from(c.second_source));
        // The refused client has sent nothing: the 503 comes on connecting, without waiting for a
        // request.
        auto answer = refused.receive(patience);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << *answer;
        EXPECT_NE(answer->find("retry-after: 5\r\n"), std::string::npos) << *answer;
        EXPECT_TRUE(refused.wait_closed(patience));

        // Room again once a connection has gone.
        first.reset();
        bool served = false;
        for (int attempt = 0; attempt < 100 && !served; ++attempt) {
            LoopbackSocket again(server.port(), from(c.second_source));
            std::string rest;
            served = again.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n") &&
                     read_responses(again, 1, rest).size() == 1;
            if (!served) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        EXPECT_TRUE(served);
    }
}

// Other loopback sources are not limited by 127.0.0.1's count.
TEST(Http1Server, ThePerAddressLimitCountsEachAddressApart) {
    Fixture f;
    ServerOptions options;
    options.max_connections_per_address = 1;
    TestServer server(f.handler(), options);
    LoopbackSocket one(server.port(), from("127.0.0.1"));
    LoopbackSocket other(server.port(), from("127.0.0.2"));
    // Both sockets are open during the whole loop. With a limit of 1 shared by all addresses, one
    // of the two would be refused.
    for (LoopbackSocket* client : {&one, &other}) {
        std::string pending;
        ASSERT_TRUE(client->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto r = read_responses(*client, 1, pending);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].status, 200);
    }
}

TEST(Http1Server, TwoRequestsOnOneKeptAliveConnection) {
    Served f;
    // Kept across the loop, as both responses come over one connection. It must be empty at the
    // end, or the server sent bytes that belong to no response.
    std::string pending;
    for (const char* path : {"/hello", "/stream"}) {
        ASSERT_TRUE(f.client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto r = read_responses(f.client, 1, pending);
        ASSERT_EQ(r.size(), 1u) << path;
        EXPECT_EQ(r[0].status, 200) << path;
        // HTTP/1.1 connections persist by default, so the server adds no connection field. The
        // streamed response must leave the connection usable too.
        EXPECT_FALSE(r[0].header("connection").has_value()) << path;
    }
    EXPECT_EQ(pending, "");
    EXPECT_FALSE(f.client.wait_closed(std::chrono::milliseconds(50)));
}

TEST(Http1Server, EachBodyChunkArrivesAsOneHttpChunk) {
    Served f;
    std::string pending;
    ASSERT_TRUE(f.client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = read_responses(f.client, 1, pending);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].header("transfer-encoding"), "chunked");
    EXPECT_EQ(r[0].header("content-type"), "text/event-stream");
    EXPECT_EQ(r[0].header("cache-control"), "no-cache");
    // The length of a streamed body is not known when its head goes out, and a content-length
    // beside chunked framing would contradict it.
    EXPECT_FALSE(r[0].header("content-length").has_value());
    EXPECT_EQ(r[0].chunks,
              (std::vector<std::string>{"event: a\ndata: 1\n\n", "x", std::string(20000, 'y')}));
    EXPECT_TRUE(f.probe->wait_destroyed(1));
}

TEST(Http1Server, HeadGetsTheHeadOfGetAndDropsTheStreamUnread) {
    Served f;
    std::string pending;
    // Both requests go out in one write. Body bytes sent for the first would land in front of the
    // second head and spoil its parsing.
    ASSERT_TRUE(f.client.send(
        "HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\nHEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = read_responses(f.client, 2, pending, /*no_body=*/true);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].header("content-type"), "text/event-stream");
    EXPECT_EQ(r[1].header("content-length"), "11");
    // No body bytes follow either head.
    EXPECT_EQ(f.client.receive(std::chrono::milliseconds(50)), std::string());
    EXPECT_EQ(pending, "");
    EXPECT_TRUE(f.probe->wait_destroyed(1));
    // The body is destroyed without having been asked for a single chunk.
    EXPECT_EQ(f.probe->next_calls(), 0);
}

TEST(Http1Server, ClientLeavingAQuietStreamReleasesTheBodyAtOnce) {
    Served f;
    ASSERT_TRUE(f.client.send("GET /quiet HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    // Head and chunk may arrive in several pieces, so the loop gathers them until the chunk is
    // complete. The stream is then known to be running and quiet.
    while (got.find("first\r\n") == std::string::npos) {
        auto more = f.client.receive(patience);
        ASSERT_TRUE(more && !more->empty());
        got += *more;
    }
    // Still alive here, so the release checked next is caused by the client's leaving.
    EXPECT_EQ(f.probe->destroyed_count(), 0);
    expect_close_releases_parked(f.client, *f.probe, 1);
}

TEST(Http1Server, QuietStreamOutlivesTheRequestTimeout) {
    ServerOptions options;
    options.request_timeout = std::chrono::milliseconds(50);
    Served f(options);
    ASSERT_TRUE(f.client.send("GET /quiet HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Watches for six times the request timeout. That timeout covers waiting for a request, not a
    // response that is still being streamed.
    EXPECT_FALSE(f.client.wait_closed(std::chrono::milliseconds(300)));
    EXPECT_EQ(f.probe->destroyed_count(), 0);
}

TEST(Http1Server, OversizedHeadIsAnswered431) {
    Served f;
    std::string pending;
    ASSERT_TRUE(f.client.send(
        "GET /hello HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(9000, 'c') + "\r\n\r\n"));
    auto r = read_responses(f.client, 1, pending);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 431);
    EXPECT_TRUE(f.client.wait_closed(patience));
}

TEST(Http1Server, RequestSentByteByByteIsCutOffAtTheTimeout) {
    ServerOptions options;
    options.request_timeout = std::chrono::milliseconds(100);
    Served f(options);
    // Bytes keep coming, but the request never completes: the timeout counts
    // from the start of the request, not from the last byte.
    const std::string slow = "GET /hello HTTP/1.1\r\nX-Slow: " + std::string(200, 's');
    bool closed = false;
    for (std::size_t i = 0; i < slow.size() && !closed; ++i) {
        // A failed send means the same as a detected close: the server has cut the connection.
        if (!f.client.send(slow.substr(i, 1))) {
            closed = true;
            break;
        }
        closed = f.client.wait_closed(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace live::http::test
