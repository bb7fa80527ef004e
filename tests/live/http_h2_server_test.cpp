// Cleartext HTTP/2 (prior knowledge) over loopback: complete and streamed
// bodies, flow control, many streams at once, HEAD, resets and disconnects
// releasing bodies, limits and timeouts.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <memory>
#include <string>
#include <vector>

#include "http_test_support.hpp"
#include "test_support/h2_client.hpp"

namespace live::http::test {
namespace {

// Fills each chunk with its own letter, 'a' for the first, 'b' for the second and 'a' again for
// the 27th, so that lost or swapped chunks change the joined text.
std::vector<std::string> numbered_chunks(int count, std::size_t size) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(std::string(size, static_cast<char>('a' + i % 26)));
    }
    return out;
}

// The body a client should end up with. HTTP/2 frames need not follow the chunk borders, so tests
// compare the joined bytes and not the pieces.
std::string joined(const std::vector<std::string>& chunks) {
    std::string out;
    for (const std::string& c : chunks) {
        out += c;
    }
    return out;
}

struct Fixture {
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    // Larger than the 64 KiB initial window: only flow control lets it through.
    std::vector<std::string> big = numbered_chunks(6, 40000);

    // The stream routes capture this, unlike the HTTP/1.1 fixture, which copies the probe. The
    // fixture must therefore outlive the server that runs the handler, so tests declare it first.
    Handler handler() {
        Routes routes;
        // Reports what the handler received in response fields, since the body is fixed.
        // x-probe-seen appears only if the request carried x-probe.
        routes["/hello"] = [](const Request& r) {
            Response response = text_response(200, "hello world");
            response.headers.add("x-method", r.method);
            response.headers.add("x-target", r.target);
            if (auto v = r.headers.find("x-probe")) {
                response.headers.add("x-probe-seen", *v);
            }
            return response;
        };
        routes["/stream"] = [this](const Request&) {
            Headers h;
            h.add("content-type", "text/event-stream");
            return Response(200, std::move(h),
                            scripted_stream({"one\n", "two\n", "three\n"}, false, probe));
        };
        // Six chunks of 40000 bytes make 240000, several times the initial window, so the server
        // has to pause and resume as the client grants more.
        routes["/big"] = [this](const Request&) {
            return Response(200, Headers{}, scripted_stream(big, false, probe));
        };
        // Sends one chunk and then stays open, so only a reset, a disconnect or a timeout can end
        // it.
        routes["/quiet"] = [this](const Request&) {
            return Response(200, Headers{}, scripted_stream({"first"}, true, probe));
        };
        return route_handler(std::move(routes));
    }
};

using Served = test::Served<Fixture, H2Client>;

TEST(Http2Server, CurlWithPriorKnowledgeGetsCompleteAndStreamedBodies) {
    Fixture f;
    TestServer server(f.handler());
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // An independent client checks the protocol, not just the one written for these tests. The -i
    // option puts the response head into the output, and --max-time keeps a stuck server from
    // hanging the test.
    auto hello = run_command("/usr/bin/curl", {"--http2-prior-knowledge", "-s", "-i", "--max-time",
                                               "10", base + "/hello"});
    if (!hello) {
        GTEST_SKIP() << "curl is not installed";
    }
    EXPECT_TRUE(hello->starts_with("HTTP/2 200")) << *hello;
    EXPECT_NE(hello->find("content-type: text/plain"), std::string::npos) << *hello;
    EXPECT_NE(hello->find("content-length: 11"), std::string::npos) << *hello;
    EXPECT_TRUE(hello->ends_with("\r\n\r\nhello world")) << *hello;

    auto stream = run_command("/usr/bin/curl", {"--http2-prior-knowledge", "-s", "-N", "--max-time",
                                                "10", base + "/stream"});
    // A hard failure and no skip: curl is known to be there from the first command.
    ASSERT_TRUE(stream);
    EXPECT_EQ(*stream, "one\ntwo\nthree\n");
}

TEST(Http2Server, NghttpToolSeesTheSameResponses) {
    Fixture f;
    TestServer server(f.handler());
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // The large body makes a second independent client go through flow control as well.
    auto out = run_command("/usr/bin/nghttp", {"-t", "10", base + "/big"});
    if (!out) {
        GTEST_SKIP() << "nghttp is not installed";
    }
    EXPECT_EQ(*out, joined(f.big));
}

TEST(Http2Server, RequestAndResponseCrossIntact) {
    Served f;
    // The three requests share one connection and are waited for together, so their streams may
    // overlap.
    std::int32_t get = f.client.request("GET", "/hello?q=1", {{"x-probe", "v"}});
    std::int32_t head = f.client.request("HEAD", "/hello");
    std::int32_t missing = f.client.request("GET", "/missing");
    ASSERT_TRUE(f.client.run_until_closed({get, head, missing}, patience));

    const auto& g = f.client.stream(get);
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body(), "hello world");
    EXPECT_EQ(g.header("x-method"), "GET");
    EXPECT_EQ(g.header("x-target"), "/hello?q=1");
    EXPECT_EQ(g.header("x-probe-seen"), "v");
    EXPECT_EQ(g.header("content-length"), "11");
    EXPECT_TRUE(g.header("date").has_value());

    const auto& h = f.client.stream(head);
    EXPECT_EQ(h.status, 200);
    // The HEAD answer announces the length a GET would have, 11, and yet carries no data and
    // closes without error.
    EXPECT_EQ(h.header("content-length"), "11");
    EXPECT_EQ(h.body(), "");
    EXPECT_EQ(h.error_code, 0u);

    EXPECT_EQ(f.client.stream(missing).status, 404);
}

TEST(Http2Server, StreamedBodiesPassFlowControlWhole) {
    Served f;
    std::int32_t small = f.client.request("GET", "/stream");
    std::int32_t big = f.client.request("GET", "/big");
    // Both bodies share the connection's window as well as having their own, so the large one must
    // neither block the small one for good nor lose bytes.
    ASSERT_TRUE(f.client.run_until_closed({small, big}, patience));
    EXPECT_EQ(f.client.stream(small).body(), "one\ntwo\nthree\n");
    EXPECT_EQ(f.client.stream(small).header("content-type"), "text/event-stream");
    EXPECT_FALSE(f.client.stream(small).header("content-length").has_value());
    EXPECT_EQ(f.client.stream(big).body(), joined(f.big));
    EXPECT_EQ(f.client.stream(big).error_code, 0u);
    // Two requests to stream routes mean two bodies, and both must be released after completion.
    EXPECT_TRUE(f.probe->wait_destroyed(2));
}

TEST(Http2Server, ManyConcurrentStreamsAllComplete) {
    Served f;
    std::vector<std::int32_t> ids;
    // More than the 100 streams the server allows at once: the client queues
    // the rest until streams close.
    for (int i = 0; i < 250; ++i) {
        // Alternates the routes so that streamed and complete bodies compete for the stream slots:
        // 125 requests of each kind.
        ids.push_back(f.client.request("GET", i % 2 == 0 ? "/stream" : "/hello"));
    }
    ASSERT_TRUE(f.client.run_until_closed(ids, patience));
    // Read only after the streams are done, when the server's settings have surely arrived.
    EXPECT_EQ(f.client.remote_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 100u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& s = f.client.stream(ids[i]);
        EXPECT_EQ(s.status, 200) << i;
        EXPECT_EQ(s.body(), i % 2 == 0 ? "one\ntwo\nthree\n" : "hello world") << i;
    }
    // Only the 125 streamed responses have a body that the probe counts.
    EXPECT_TRUE(f.probe->wait_destroyed(125));
}

TEST(Http2Server, HeadDropsTheStreamUnread) {
    Served f;
    // A GET of this route would never finish, so the stream can close only if the server drops the
    // body instead of reading it.
    std::int32_t id = f.client.request("HEAD", "/quiet");
    ASSERT_TRUE(f.client.run_until_closed({id}, patience));
    EXPECT_EQ(f.client.stream(id).status, 200);
    EXPECT_EQ(f.client.stream(id).body(), "");
    EXPECT_TRUE(f.probe->wait_destroyed(1));
    EXPECT_EQ(f.probe->next_calls(), 0);
}

TEST(Http2Server, ResetReleasesTheQuietStreamAndTheConnectionGoesOn) {
    Served f;
    std::int32_t quiet = f.client.request("GET", "/quiet");
    // The first chunk has arrived, so the response is running when the reset comes.
    ASSERT_TRUE(
        f.client.run_until([&] { return f.client.stream(quiet).body() == "first"; }, patience));
    EXPECT_EQ(f.probe->destroyed_count(), 0);
    // The body must also be waiting for its next chunk, so that the reset has to interrupt a
    // pending wait and not just prevent a later one.
    ASSERT_TRUE(f.probe->wait_parked(1));

    f.client.reset(quiet);
    // Waits by running the client, which keeps the connection moving while the reset takes effect.
    ASSERT_TRUE(f.client.run_until([&] { return f.probe->destroyed_count() == 1; }, patience));
    EXPECT_EQ(f.probe->cancelled_count(), 1);

    // Uses the same connection: a reset must end its own stream and nothing else.
    std::int32_t next = f.client.request("GET", "/hello");
    ASSERT_TRUE(f.client.run_until_closed({next}, patience));
    EXPECT_EQ(f.client.stream(next).body(), "hello world");
}

TEST(Http2Server, DisconnectReleasesEveryQuietStream) {
    Served f;
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(f.client.request("GET", "/quiet"));
    }
    // Holds only once all three streams have delivered their chunk, so that none is still starting
    // when the client disconnects.
    ASSERT_TRUE(f.client.run_until(
        [&] {
            for (std::int32_t id : ids) {
                if (f.client.stream(id).body() != "first") {
                    return false;
                }
            }
            return true;
        },
        patience));
    expect_close_releases_parked(f.client, *f.probe, 3);
}

TEST(Http2Server, OversizedHeaderListIsAnswered431OnItsStreamOnly) {
    Served f;
    std::int32_t big = f.client.request("GET", "/hello", {{"x-big", std::string(9000, 'b')}});
    // Sent behind the oversized request on the same connection. Its 200 shows that the header
    // block was still processed and the connection kept.
    std::int32_t fine = f.client.request("GET", "/hello");
    ASSERT_TRUE(f.client.run_until_closed({big, fine}, patience));
    EXPECT_EQ(f.client.stream(big).status, 431);
    EXPECT_EQ(f.client.stream(big).body(), "");
    EXPECT_EQ(f.client.stream(fine).status, 200);
}

// A client whose side of the stream stays open after the server's answer:
// the stream is reset without error (RFC 9113 8.1), so it is closed, and the
// connection, idle again, is closed at the request timeout.
TEST(Http2Server, ARejectedRequestStillSendingIsResetAndTheIdleDeadlineRuns) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::size_t body;
        int status;
    };
    // Each case crosses one limit: a 9000-byte field against the default header limit, and a body
    // of 2000 bytes against the 1000 set below.
    const std::vector<Case> cases = {
        {"header list over the limit", {{"x-big", std::string(9000, 'b')}}, 0, 431},
        {"body over the limit", {}, 2000, 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions options;
        options.body_limit = 1000;
        options.request_timeout = std::chrono::milliseconds(100);
        Served f(options);
        std::int32_t id = f.client.request("POST", "/hello", c.headers, c.body);
        ASSERT_TRUE(f.client.run_until_closed({id}, patience));
        EXPECT_EQ(f.client.stream(id).status, c.status);
        // Code 0 means that the stream was closed without an error, although the request was
        // refused.
        EXPECT_EQ(f.client.stream(id).error_code, 0u);
        // The client sends nothing more, so the server must end the connection. A rejected stream
        // still counted as open would keep the idle timeout from running.
        EXPECT_TRUE(f.client.run_until([&] { return f.client.ended(); }, patience));
    }
}

// A client whose window lets nothing out holds a chunk, not a pending write:
// it loses the connection all the same once the write timeout has passed
// without progress, and every stream of it is released.
TEST(Http2Server, AClientThatOpensNoWindowIsClosedAtTheWriteTimeout) {
    ServerOptions options;
    options.write_timeout = std::chrono::milliseconds(200);
    Served f(options);
    std::int32_t id = f.client.request("GET", "/big");
    // Reads the answer's head and what the window lets out, and no more: the
    // client never takes enough to send a WINDOW_UPDATE.
    ASSERT_TRUE(f.client.run_until([&] { return f.client.stream(id).status != 0; }, patience));
    // Waits on the probe alone, which must not drive the client: reading on would open the window
    // and let the body through.
    EXPECT_TRUE(f.probe->wait_destroyed(1));
    EXPECT_TRUE(f.client.run_until([&] { return f.client.ended(); }, patience));
    // The connection ended in the middle of the body, so the release above was not that of a
    // finished response.
    EXPECT_LT(f.client.stream(id).body().size(), joined(f.big).size());
}

TEST(Http2Server, IdleConnectionIsClosedButAQuietStreamIsNot) {
    Fixture f;
    ServerOptions options;
    options.request_timeout = std::chrono::milliseconds(50);
    TestServer server(f.handler(), options);

    // Sends no request, so the connection has no stream and is closed after the 50 ms.
    H2Client idle(server.port());
    EXPECT_TRUE(idle.run_until([&] { return idle.ended(); }, patience));

    H2Client streaming(server.port());
    std::int32_t id = streaming.request("GET", "/quiet");
    // Running for six times the timeout without an end shows that an open stream holds off the
    // idle timeout, even when no data flows.
    EXPECT_FALSE(
        streaming.run_until([&] { return streaming.ended(); }, std::chrono::milliseconds(300)));
    // The chunk has arrived and the stream is still open, so the connection stayed up with a live
    // response and not merely because nothing had happened on it yet.
    EXPECT_EQ(streaming.stream(id).body(), "first");
    EXPECT_FALSE(streaming.stream(id).closed);
}

}  // namespace
}  // namespace live::http::test
