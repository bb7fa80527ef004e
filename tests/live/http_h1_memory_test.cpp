// HTTP/1.1 on an in-memory stream: request parsing and rejection, response
// framing, pipelining, HEAD, timeouts. No sockets and no threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "http/connection.hpp"
#include "http_test_support.hpp"

namespace live::http::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// One connection of serve_connection over Beast's test stream.
class MemoryConnection {
  public:
    // The two ends are joined before the server end is moved into the coroutine, which owns it
    // from then on. co_spawn only queues the start: nothing is served until run_until runs io_, so
    // a test can send all its bytes first. The completion handler captures this, so the object
    // must stay where it was built. It ignores the exception, so ended_ turns true whether
    // serve_connection returns or throws.
    MemoryConnection(Handler handler, ServerOptions options) : client_(io_) {
        beast::test::stream server(io_);
        server.connect(client_);
        asio::co_spawn(io_, serve_connection(std::move(server), std::move(handler), options),
                       [this](const std::exception_ptr&) { ended_ = true; });
    }

    // Puts the bytes straight into the server end's in-memory buffer without running io_. Even the
    // 64 KiB of pipelined requests used below go in at once, before the server has read any of
    // them.
    void send(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }
    // The server reads the end of the stream once it has read everything.
    void close() { client_.close(); }

    // Runs the connection until `done()` or until it has nothing left to do.
    template <class Done>
    bool run_until(Done done) {
        // The deadline makes a server that never meets the condition fail the test instead of
        // hanging it.
        auto until = std::chrono::steady_clock::now() + patience;
        while (!done() && std::chrono::steady_clock::now() < until) {
            // Zero handlers run can mean that the 20 ms passed or that no work is left. Only in
            // the second case is io_ stopped, and then no handler can change done() any more.
            // Nothing here restarts io_, so a later call gives up on its first pass too.
            if (io_.run_one_for(std::chrono::milliseconds(20)) == 0 && io_.stopped()) {
                break;
            }
        }
        // Asked once more, because the last handler may have met the condition just as the
        // deadline passed.
        return done();
    }
    // False means that the coroutine was still unfinished when patience ran out or when io_ had no
    // work left.
    bool run_to_end() {
        return run_until([this] { return ended_; });
    }

    // Copies everything the client has received so far and consumes nothing, so each call starts
    // again at the first response. A test can poll for an ending and then parse the whole.
    std::string output() const { return std::string(client_.str()); }
    bool ended() const noexcept { return ended_; }

  private:
    // Declared before client_, which is built on it and has to be destroyed first.
    asio::io_context io_;
    beast::test::stream client_;
    bool ended_ = false;
};

// Parses one response for each entry of no_body; true marks the answer to a HEAD, which has no
// bytes after its head. The text is taken by value because parsed responses are cut off its front.
std::vector<WireResponse> parse_all(std::string data, const std::vector<bool>& no_body) {
    std::vector<WireResponse> out;
    for (bool head : no_body) {
        WireResponse r;
        std::size_t used = parse_response(data, head, true, r);
        // Nothing more can be parsed. The shorter result makes the caller's size check fail.
        if (used == 0) {
            break;
        }
        out.push_back(r);
        data.erase(0, used);
    }
    // Catches extra output, which the caller's size check would miss. With an empty no_body this
    // asserts that the server wrote nothing at all.
    EXPECT_EQ(data, "") << "bytes after the last response";
    return out;
}

Routes basic_routes() {
    Routes routes;
    routes["/hello"] = [](const Request&) { return text_response(200, "hello world"); };
    // Returns the request as the handler saw it: a line with method and target, then one line per
    // field in order. Tests compare the whole text, so a field that is added, lost or moved shows
    // up.
    routes["/echo"] = [](const Request& r) {
        std::string body = r.method + " " + r.target + "\n";
        for (const Field& f : r.headers) {
            body += f.name + ": " + f.value + "\n";
        }
        return text_response(200, body);
    };
    // Sets framing fields that contradict the 3-byte body, to show that none of them reaches the
    // wire.
    routes["/framed"] = [](const Request&) {
        Response r = text_response(201, "abc");
        r.headers.add("content-length", "1000");
        r.headers.add("connection", "close");
        r.headers.add("transfer-encoding", "gzip");
        return r;
    };
    routes["/fail"] = [](const Request&) -> Response { throw std::runtime_error("broken"); };
    // The stream ends by itself after its two chunks. Its probe is made anew for each request
    // because no test looks at it.
    routes["/stream"] = [](const Request&) {
        Headers h;
        h.add("content-type", "text/event-stream");
        return Response(200, std::move(h),
                        scripted_stream({"one", "two"}, false, std::make_shared<Probe>()));
    };
    return routes;
}

// Sends `requests` to the basic routes on a connection whose client then
// closes its side, runs it to its end and parses the responses (no_body: which
// of them answer a HEAD).
std::vector<WireResponse> exchange(std::string_view requests, const std::vector<bool>& no_body) {
    // Everything is sent and the client side closed before the server first runs, so the requests
    // are all pipelined. The connection must still answer them before it ends.
    MemoryConnection c(route_handler(basic_routes()), {});
    c.send(requests);
    c.close();
    if (!c.run_to_end()) {
        // ASSERT macros return void and cannot be used in a function with a result. The empty
        // vector makes the size check in the caller stop the test instead.
        ADD_FAILURE() << "the connection did not end";
        return {};
    }
    return parse_all(c.output(), no_body);
}

TEST(Http1Memory, RequestReachesTheHandlerAsReceived) {
    auto responses = exchange(
        "GET /echo?x=1&y=%20 HTTP/1.1\r\nHost: a\r\nX-Two: 1\r\nAccept-Encoding: gzip\r\n"
        "x-two: 2\r\n\r\n",
        {false});
    ASSERT_EQ(responses.size(), 1u);
    // Field names arrive in lowercase and in their original order, and the repeated x-two stays
    // two fields. The target keeps its query and its %20 undecoded.
    EXPECT_EQ(responses[0].body,
              "GET /echo?x=1&y=%20\nhost: a\nx-two: 1\naccept-encoding: gzip\nx-two: 2\n");
}

// The trailer of a chunked body is read past like the body: its fields never
// pass for the head's (RFC 9110 6.5.1), whatever they name.
TEST(Http1Memory, TrailerFieldsNeverReachTheHandler) {
    auto responses = exchange(
        "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\nHost: other\r\nOrigin: http://other.test\r\n\r\n",
        {false});
    ASSERT_EQ(responses.size(), 1u);
    // The echo lists each field the handler gets, so a leaked trailer would add a second host line
    // or an origin line.
    EXPECT_EQ(responses[0].body, "POST /echo\nhost: a\ntransfer-encoding: chunked\n");
}

TEST(Http1Memory, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    // The flags mark the second and third responses as answers to HEAD. With a wrong flag the
    // parser would take the start of the next response for the 11 body bytes that content-length
    // announces.
    auto r = exchange(
        "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"
        "HEAD /hello HTTP/1.1\r\nHost: a\r\n\r\n"
        "HEAD /stream HTTP/1.1\r\nHost: a\r\n\r\n"
        "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nabcde"
        "GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n",
        {false, true, true, false, false});
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].status, 200);
    EXPECT_EQ(r[0].body, "hello world");
    EXPECT_EQ(r[0].header("content-length"), "11");
    EXPECT_TRUE(r[0].header("date").has_value());
    // HEAD: the head a GET would get, no body bytes.
    EXPECT_EQ(r[1].status, 200);
    EXPECT_EQ(r[1].header("content-length"), "11");
    EXPECT_EQ(r[1].header("content-type"), "text/plain");
    EXPECT_EQ(r[2].header("transfer-encoding"), "chunked");
    EXPECT_EQ(r[2].header("content-type"), "text/event-stream");
    // The request body was read past and dropped.
    EXPECT_EQ(r[3].body, "POST /echo\nhost: a\ncontent-length: 5\n");
    EXPECT_EQ(r[4].status, 404);
    EXPECT_EQ(r[4].header("content-length"), "0");
}

TEST(Http1Memory, FramingIsTheConnectionsNotTheHandlers) {
    // The second request proves the framing of the first. If the handler's length of 1000 were
    // sent, the next response would be swallowed as body, and if its "connection: close" were
    // obeyed, there would be no second response.
    auto r =
        exchange("GET /framed HTTP/1.1\r\nHost: a\r\n\r\nGET /hello HTTP/1.1\r\nHost: a\r\n\r\n",
                 {false, false});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, 201);
    EXPECT_EQ(r[0].body, "abc");
    EXPECT_EQ(r[0].header("content-length"), "3");
    EXPECT_FALSE(r[0].header("transfer-encoding").has_value());
    EXPECT_FALSE(r[0].header("connection").has_value());
    EXPECT_EQ(r[1].body, "hello world");
}

TEST(Http1Memory, FailingHandlerGets500AndTheConnectionGoesOn) {
    // The exception costs only its own request: the client gets an empty 500 without the text
    // "broken", and the next request is served as usual.
    auto r = exchange("GET /fail HTTP/1.1\r\nHost: a\r\n\r\nGET /hello HTTP/1.1\r\nHost: a\r\n\r\n",
                      {false, false});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, 500);
    EXPECT_EQ(r[0].body, "");
    EXPECT_EQ(r[1].status, 200);
}

TEST(Http1Memory, UnreadableRequestsAreRejectedAndTheConnectionCloses) {
    // The limits are small so that short requests cross them: 300 header bytes against 256, a
    // declared length of 11 against 10, and two chunks of 6, which make 12 and pass 10 only in the
    // second chunk.
    ServerOptions small;
    small.header_limit = 256;
    small.body_limit = 10;
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"head over the limit",
         "GET /hello HTTP/1.1\r\nHost: a\r\nX: " + std::string(300, 'a') + "\r\n\r\n", 431},
        {"declared body over the limit",
         "POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n", 413},
        {"chunked body over the limit",
         "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
         "chunked\r\n\r\n6\r\nabcdef\r\n6\r\nabcdef\r\n0\r\n\r\n",
         413},
        {"malformed request line", "GET\r\n\r\n", 400},
        {"malformed header", "GET /hello HTTP/1.1\r\nno colon here\r\n\r\n", 400},
        {"bad content-length", "POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", 400},
        // No length the server could know: the request cannot be framed.
        {"final coding not chunked",
         "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"chunked, then another coding",
         "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"codings over two fields, chunked not last",
         "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "identity\r\n\r\n",
         400},
        // Codings that end in "chunked" as text but that the parser does not
        // frame as chunked: their bodies would be read as the next request.
        {"chunked twice",
         "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         400},
        {"a coding with a parameter",
         "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip;q=1, chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         400},
        {"chunked in two fields",
         "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         400},
        {"chunked with a parameter, then another coding",
         "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;q=1, gzip\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         400},
        {"chunked with a parameter",
         "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;x=1\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         400},
        // RFC 9112 3.2: exactly one Host in an HTTP/1.1 request.
        {"no host", "GET /hello HTTP/1.1\r\n\r\n", 400},
        {"two hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"two hosts in HTTP/1.0", "GET /hello HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
    };
    for (const Case& tc : cases) {
        // Each case needs its own connection, since the server closes it after the rejection.
        MemoryConnection c(route_handler(basic_routes()), small);
        // A request behind the bad one must not be served.
        c.send(tc.request + "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_TRUE(c.run_to_end()) << tc.name;  // closed by the server, not the client
        auto r = parse_all(c.output(), {false});
        // One response is expected although two requests were sent. A 200 for the second would be
        // left over in parse_all and fail there.
        ASSERT_EQ(r.size(), 1u) << tc.name;
        EXPECT_EQ(r[0].status, tc.status) << tc.name;
        EXPECT_EQ(r[0].header("connection"), "close") << tc.name;
    }
}

TEST(Http1Memory, TheFinalCodingDecidesNotItsSpelling) {
    // The variants differ in letter case, in space around the comma and in using one field or two.
    // The last string carries its own CRLF and field name, so it spells two Transfer-Encoding
    // lines.
    for (const char* codings :
         {"chunked", "gzip, chunked", "GZIP , Chunked", "gzip\r\nTransfer-Encoding: chunked"}) {
        auto r = exchange(std::string("POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ") +
                              codings + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                          {false});
        ASSERT_EQ(r.size(), 1u) << codings;
        // A 200 with nothing after it also shows that the chunked body was read to its end and not
        // taken for another request.
        EXPECT_EQ(r[0].status, 200) << codings;
    }
}

TEST(Http1Memory, AnAbsoluteFormTargetIsRoutedByItsPath) {
    struct Case {
        const char* target;
        int status;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:4000/hello", 200},
        {"http://example.test/hello?x=1", 200},
        {"HTTPS://example.test/hello", 200},
        {"http://example.test", 404},  // the path "/" is no route
        {"http://example.test/nowhere", 404},
        {"hello", 404},  // neither origin form nor absolute form
    };
    // The Host field is "a" throughout and differs from the authority in the targets, so the
    // status depends on the target's path alone: 200 for /hello, 404 for the rest.
    for (const Case& tc : cases) {
        auto r =
            exchange(std::string("GET ") + tc.target + " HTTP/1.1\r\nHost: a\r\n\r\n", {false});
        ASSERT_EQ(r.size(), 1u) << tc.target;
        EXPECT_EQ(r[0].status, tc.status) << tc.target;
    }
}

TEST(Http1Memory, Http10StreamIsSentRawAndEndsWithTheConnection) {
    MemoryConnection c(route_handler(basic_routes()), {});
    // HTTP/1.0 needs no Host, unlike the HTTP/1.1 request rejected above for lacking one.
    c.send("GET /stream HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(c.run_to_end());  // no client close needed: the server ends it
    std::string out = c.output();
    WireResponse r;
    ASSERT_GT(parse_response(out, false, true, r), 0u);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.chunked);
    // Without chunk framing the two pieces run together, and only the end of the connection marks
    // the end of the body.
    EXPECT_EQ(r.body, "onetwo");
}

TEST(Http1Memory, RequestTimeoutClosesIdleAndUnfinishedConnections) {
    ServerOptions quick;
    quick.request_timeout = std::chrono::milliseconds(30);
    struct Case {
        const char* name;
        std::string sent;
        std::size_t responses;
    };
    const std::vector<Case> cases = {
        {"nothing sent", "", 0},
        {"part of a preface", "PRI * HTTP/2.0\r\n", 0},
        {"unfinished head", "GET /hello HTTP/1.1\r\nHost", 0},
        {"unfinished body", "POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nab", 0},
        {"idle after a response", "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n", 1},
    };
    for (const Case& tc : cases) {
        // The client never closes its side, so reaching the end means that the server closed at
        // the timeout.
        MemoryConnection c(route_handler(basic_routes()), quick);
        c.send(tc.sent);
        ASSERT_TRUE(c.run_to_end()) << tc.name;
        // One false entry per expected response. For the cases with none, parse_all then demands
        // empty output: an unfinished request is dropped without an error response.
        std::vector<bool> heads(tc.responses, false);
        EXPECT_EQ(parse_all(c.output(), heads).size(), tc.responses) << tc.name;
    }
}

// What a client pipelines past the receive buffer behind a streamed response
// cannot wait in the buffer; reading goes on all the same, so that the server
// learns when the client leaves.
std::string pipelined_past_the_buffer() {
    std::string requests;
    // One request is 32 bytes, so the loop stops at 2048 requests, exactly 64 KiB.
    while (requests.size() < 64 * 1024) {
        requests += "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n";
    }
    return requests;
}

TEST(Http1Memory, AClientThatLeavesWithMoreThanTheBufferPipelinedBehindAStreamEndsIt) {
    Routes routes = basic_routes();
    auto probe = std::make_shared<Probe>();
    // The body stays open after its one chunk, so the server cannot get to the pipelined requests
    // and only the client's leaving can end the connection.
    routes["/wait"] = [probe](const Request&) {
        return Response(200, Headers{}, scripted_stream({"wait"}, true, probe));
    };
    MemoryConnection c(route_handler(routes), {});
    c.send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n" + pipelined_past_the_buffer());
    // The client may leave only once the stream is running. The awaited text is the chunk as
    // framed: size 4, then the data.
    ASSERT_TRUE(c.run_until([&] { return c.output().ends_with("4\r\nwait\r\n"); }));
    c.close();
    EXPECT_TRUE(c.run_to_end()) << "the stream outlived its client";
    // The body must be released once, not merely abandoned with the connection.
    EXPECT_EQ(probe->destroyed_count(), 1);
}

// Past the buffer, requests are answered in order as long as their bytes
// follow one another; the connection then closes rather than parse across
// what it had to drop.
TEST(Http1Memory, RequestsPipelinedPastTheBufferBehindAStreamAreAnsweredInOrderOrNotAtAll) {
    MemoryConnection c(route_handler(basic_routes()), {});
    c.send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n" + pipelined_past_the_buffer() +
           "GET /echo?last HTTP/1.1\r\nHost: a\r\n\r\n");
    constexpr std::string_view last_answer = "GET /echo?last\nhost: a\n";
    // The result is ignored because both outcomes are allowed: the server gave up and closed, or
    // it answered everything and now waits for more. The close that follows ends the second case.
    c.run_until([&] { return c.ended() || c.output().ends_with(last_answer); });
    c.close();
    ASSERT_TRUE(c.run_to_end());
    std::string out = c.output();
    WireResponse stream;
    // The stream was requested first, so its response must come first and whole, whatever happens
    // to the requests behind it.
    const std::size_t used = parse_response(out, false, true, stream);
    ASSERT_GT(used, 0u);
    EXPECT_EQ(stream.chunks, (std::vector<std::string>{"one", "two"}));
    out.erase(0, used);
    std::size_t answered = 0;
    while (!out.empty()) {
        WireResponse r;
        const std::size_t n = parse_response(out, false, true, r);
        ASSERT_GT(n, 0u) << "a response cut short after " << answered;
        out.erase(0, n);
        EXPECT_EQ(r.status, 200);
        // The marked answer counts only as the very last response. Earlier on, it would fail the
        // body check below, as requests would have been skipped.
        if (out.empty() && r.body == last_answer) {
            break;  // every request answered
        }
        EXPECT_EQ(r.body, "hello world") << "response " << answered;
        ++answered;
    }
    // Without this, a server that closed right after the stream would pass.
    EXPECT_GT(answered, 0u);
}

TEST(Http1Memory, StreamIsSentOneHttpChunkPerBodyChunk) {
    Routes routes;
    auto probe = std::make_shared<Probe>();
    routes["/s"] = [probe](const Request&) {
        // The empty chunk must be left out on the wire, since a chunk of size 0 would end the body
        // early. The 300-byte chunk needs a size line of three digits: 300 is 256 + 2 * 16 + 12,
        // hex 12c.
        return Response(
            200, Headers{},
            scripted_stream({"hello", "", " world", std::string(300, 'x')}, false, probe));
    };
    MemoryConnection c(route_handler(routes), {});
    c.send("GET /s HTTP/1.1\r\nHost: a\r\n\r\n");
    // Waits for the closing zero chunk instead of the end of the connection, which stays open
    // after the response.
    ASSERT_TRUE(c.run_until([&] { return c.output().ends_with("0\r\n\r\n"); }));
    std::string out = c.output();
    std::string body = out.substr(out.find("\r\n\r\n") + 4);
    EXPECT_EQ(body,
              "5\r\nhello\r\n6\r\n world\r\n12c\r\n" + std::string(300, 'x') + "\r\n0\r\n\r\n");
    // Checked before the client closes: the body is released when its response is complete, not
    // when the connection goes.
    EXPECT_EQ(probe->destroyed_count(), 1);
    c.close();
    EXPECT_TRUE(c.run_to_end());
}

}  // namespace
}  // namespace live::http::test
