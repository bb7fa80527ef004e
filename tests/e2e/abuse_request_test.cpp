// Requests that are slow, too large or malformed: each connection gets the
// answer the server's limits give (a timeout, 431, 400, or a close), and the
// service goes on serving everyone else.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "abuse_support.hpp"

namespace live::e2e::abuse {
namespace {

using namespace std::string_literals;

// At one byte every 25 ms, about 16 bytes go out in this time. The shortest trickled request
// below, the HTTP/2 frame, has 27 bytes and needs about 675 ms, so none can complete before the
// timeout. A longer timeout or a faster trickle would break that margin.
constexpr auto request_timeout = 400ms;

LiveSettings short_request_timeout() {
    LiveSettings settings;
    settings.server.request_timeout = request_timeout;
    settings.server.close_linger = 100ms;
    return settings;
}

struct SlowCase {
    const char* name;
    std::string preamble;  // sent at once
    std::string trickle;   // then one byte every 25 ms
};

// The length 9 is given explicitly because the frame starts with a zero byte: built from the bare
// literal, the string would be empty.
std::string http2_preface() {
    // The client preface and an empty SETTINGS frame.
    return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
}

std::string http2_get_health_frame() {
    // HEADERS on stream 1, END_STREAM | END_HEADERS: :method GET, :scheme
    // http, :path "/api/health", :authority "x" (HPACK static table indexes
    // and literals without indexing).
    std::string block = "\x82\x86\x04\x0b/api/health\x01\x01x";
    std::string frame;
    frame += static_cast<char>(0);
    frame += static_cast<char>(0);
    // The frame length takes three bytes, highest first. The first two are fixed at zero, so the
    // block must stay under 256 bytes; it has 18 here.
    frame += static_cast<char>(block.size());
    // Frame type 1 is HEADERS, and the flags 0x1 (END_STREAM) and 0x4 (END_HEADERS) add up to 5.
    frame += "\x01\x05";
    frame += std::string("\0\0\0\1", 4);
    return frame + block;
}

TEST(AbuseRequestTest, AHeadSentOneByteAtATimeIsCutOffAtTheRequestTimeout) {
    const SlowCase cases[] = {
        {"HTTP/1.1 head byte by byte", "", "GET /api/health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"},
        {"HTTP/1.1 connection that sends nothing", "", ""},
        {"HTTP/1.1 body byte by byte",
         "POST /api/health HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 60\r\n\r\n",
         std::string(60, 'x')},
        {"HTTP/2 headers frame byte by byte", http2_preface(), http2_get_health_frame()},
    };
    Abused abused(short_request_timeout());
    // Five connections for each of the four cases, so 20 are held open side by side.
    constexpr std::size_t per_case = 5;
    struct Slow {
        // Points into the cases array, which must outlive the list of connections.
        const SlowCase* what;
        std::unique_ptr<test::LoopbackSocket> socket;
        std::string received;
        std::size_t sent = 0;
        // Empty while the connection is open; once set, the loop leaves this connection alone.
        std::optional<std::chrono::steady_clock::duration> closed_after;
    };
    std::vector<Slow> slow;
    // Taken before the first connection is made, so a measured time can be longer than the
    // connection really lived but not shorter, and the check against the timeout as a lower bound
    // stays valid.
    const auto start = std::chrono::steady_clock::now();
    for (const SlowCase& c : cases) {
        for (std::size_t i = 0; i < per_case; ++i) {
            slow.push_back({&c, std::make_unique<test::LoopbackSocket>(abused.port(), raw_socket),
                            "", 0, std::nullopt});
            ASSERT_TRUE(slow.back().socket->send(c.preamble));
        }
    }
    // Trickles a byte to each open connection every 25 ms, for at most 5 s.
    const auto give_up = start + 5s;
    bool health_during = true;
    for (std::size_t tick = 0; std::chrono::steady_clock::now() < give_up; ++tick) {
        bool open = false;
        for (Slow& s : slow) {
            if (s.closed_after) {
                continue;
            }
            if (s.sent < s.what->trickle.size()) {
                // The result of the send is ignored and the count goes up regardless: a connection
                // the server has closed is noticed by the receive below.
                s.socket->send(std::string_view(s.what->trickle).substr(s.sent++, 1));
            }
            // Does not wait, so one quiet connection cannot delay the bytes of the others. Any
            // string, even an empty one, means the connection is still open; no value means it has
            // ended.
            if (std::optional<std::string> got = s.socket->receive(0ms)) {
                s.received += *got;
                open = true;
            } else {
                s.closed_after = std::chrono::steady_clock::now() - start;
            }
        }
        // About 100 ms into the trickle, well before the timeout, so the slow connections are
        // still open while the health request is made.
        if (tick == 4) {
            health_during = health_answers(abused.port());
        }
        if (!open) {
            break;
        }
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(health_during);
    for (const Slow& s : slow) {
        SCOPED_TRACE(s.what->name);
        // Must come before the next check, which reads the optional.
        ASSERT_TRUE(s.closed_after) << "still open after 5 s";
        EXPECT_GE(*s.closed_after, request_timeout);
        // Cut off at the timeout, long before the whole request was in.
        EXPECT_LT(s.sent, s.what->trickle.size() == 0 ? 1 : s.what->trickle.size());
        // The server closes these connections without sending any response, not even an error
        // status.
        EXPECT_EQ(response_statuses(s.received), std::vector<int>{});
    }
    // Lets go of the client sockets first, so the last check runs with no slow client left.
    slow.clear();
    abused.expect_everyone_else_served();
}

TEST(AbuseRequestTest, AnOversizedRequestHeadIsAnswered431OrClosed) {
    struct Case {
        const char* name;
        std::string path;
        HeaderList headers;
    };
    // No single field is large, but together they are: the values alone make 400 * 32 = 12,800
    // bytes, and the names add 4,290, which is more than 16 KiB before any separators.
    HeaderList many;
    for (int i = 0; i < 400; ++i) {
        many.emplace_back("x-field-" + std::to_string(i), std::string(32, 'v'));
    }
    const Case cases[] = {
        {"one 16 KiB header", "/api/sse", {{"x-big", std::string(16 * 1024, 'a')}}},
        {"400 small headers", "/api/sse", many},
        {"a 16 KiB target", "/api/health?" + std::string(16 * 1024, 'q'), {}},
        {"a 60 KiB header", "/api/sse", {{"x-bigger", std::string(60 * 1024, 'b')}}},
    };
    Abused abused(short_request_timeout());
    for (const Protocol protocol : {Protocol::http1, Protocol::http2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name_of(protocol)) + ": " + c.name);
            std::unique_ptr<Client> client;
            try {
                client = Client::get(protocol, abused.port(), c.path, c.headers);
            } catch (const std::runtime_error&) {
                continue;  // closed on the client before it sent everything
            }
            client->wait_complete();
            const int status = client->head().status;
            // Status 0 means that no response head arrived, which is accepted only if the
            // connection has ended. A connection left open without an answer fails, and so does
            // any other status.
            EXPECT_TRUE(status == 431 || (status == 0 && client->ended())) << "status " << status;
            EXPECT_TRUE(client->body().empty());
        }
    }
    // A head of a megabyte, on a raw socket: the server stops reading at its
    // limit, answers and closes.
    {
        test::LoopbackSocket huge(abused.port(), raw_socket);
        // The header line is left without its end, so the head never becomes complete and the
        // server has to decide on what it has read so far.
        huge.send("GET /api/health HTTP/1.1\r\nhost: 127.0.0.1\r\nx-huge: ");
        huge.send(std::string(1 << 20, 'h'));  // may fail half way once the server has closed
        std::string received;
        EXPECT_TRUE(huge.wait_closed(patience, &received));
        const std::vector<int> statuses = response_statuses(received);
        EXPECT_TRUE(statuses.empty() || statuses == std::vector<int>{431});
    }
    abused.expect_everyone_else_served();
}

TEST(AbuseRequestTest, MalformedHttp1IsAnswered400OrClosedAndNothingElse) {
    std::string junk(2048, '\0');
    // The fixed seed gives the same bytes in every run, as the standard defines this generator's
    // output exactly, so a failure can be repeated.
    std::mt19937 random(5);
    for (char& c : junk) {
        c = static_cast<char>(random() & 0xff);
    }
    // HTTP/1.1 keeps a connection open by default, so bytes placed after this request are read as
    // the next one on the same connection.
    const std::string valid = "GET /api/health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
    struct Case {
        const char* name;
        // A std::string, not a char pointer, because one case and the random bytes contain NULs,
        // at which a pointer's text would end. That case needs the s suffix for the same reason.
        std::string bytes;
        std::vector<int> answered;  // before the connection closes: nothing, or these
    };
    const Case cases[] = {
        {"request line without a version", "GET /api/health\r\nhost: x\r\n\r\n", {400}},
        {"version in lower case", "GET /api/health http/1.1\r\n\r\n", {400}},
        {"method with a control byte", "G\x01T /api/health HTTP/1.1\r\n\r\n", {400}},
        {"target with a space", "GET /api/ health HTTP/1.1\r\n\r\n", {400}},
        {"header without a colon", "GET /api/health HTTP/1.1\r\nhost 127.0.0.1\r\n\r\n", {400}},
        {"header name with a space", "GET /api/health HTTP/1.1\r\nho st: x\r\n\r\n", {400}},
        {"header value with a NUL", "GET /api/health HTTP/1.1\r\nx: a\0b\r\n\r\n"s, {400}},
        {"two different content-lengths",
         "POST /api/health HTTP/1.1\r\ncontent-length: 5\r\ncontent-length: 6\r\n\r\nhello!",
         {400}},
        {"negative content-length",
         "POST /api/health HTTP/1.1\r\ncontent-length: -5\r\n\r\n",
         {400}},
        {"chunk size that is not hex",
         "POST /api/health HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
         {400}},
        {"chunk size that overflows",
         "POST /api/health HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n"
         "fffffffffffffffffffff\r\nhello\r\n0\r\n\r\n",
         {400}},
        {"chunk without its CRLF",
         "POST /api/health HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
         {400}},
        {"random bytes", junk, {400}},
        {"a valid request, then random bytes", valid + junk, {200, 400}},
        {"a valid request, then a bad line", valid + "BREW /pot HTCPCP/1.0\r\n\r\n", {200, 400}},
    };
    Abused abused(short_request_timeout());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, so that what one leaves unread cannot change the answer
        // to the next.
        test::LoopbackSocket socket(abused.port(), raw_socket);
        socket.send(c.bytes);
        // Closed by the server at once, or at the request timeout at the latest.
        std::string received;
        ASSERT_TRUE(socket.wait_closed(5s, &received));
        const std::vector<int> statuses = response_statuses(received);
        // Allows the last answer, and only that one, to be missing: {200, 400} also accepts {200},
        // and {400} also accepts nothing. A {200} where {400} is listed fails, as does a missing
        // 200 for the valid request that comes first. The size check runs first, so the comparison
        // stays within the longer list.
        const bool closed_without_answer =
            statuses.size() + 1 == c.answered.size() &&
            std::equal(statuses.begin(), statuses.end(), c.answered.begin());
        EXPECT_TRUE(statuses == c.answered || closed_without_answer)
            << "answered: " << received.substr(0, 200);
    }
    abused.expect_everyone_else_served();
}

}  // namespace
}  // namespace live::e2e::abuse
