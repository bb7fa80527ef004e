// Connections that stall in every phase of a request, under the connection
// caps: whatever ends each of them (an answer, the request deadline, the
// write timeout, the client), its slot is released, so the caps never lock
// anyone out for good.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "abuse_support.hpp"

namespace live::e2e::abuse {
namespace {

using namespace std::string_literals;

constexpr auto request_timeout = 300ms;
constexpr std::size_t per_address = 3;

LiveSettings capped() {
    LiveSettings settings;
    settings.server.request_timeout = request_timeout;
    settings.server.close_linger = 100ms;
    settings.server.write_timeout = 500ms;
    settings.server.max_connections = 32;
    settings.server.max_connections_per_address = per_address;
    return settings;
}

// A request for /api/health from `source`, answered 200.
bool served_from(std::uint16_t port, const std::string& source) {
    test::SocketOptions options = raw_socket;
    options.source = source;
    test::LoopbackSocket socket(port, options);
    if (!socket.send("GET /api/health HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n")) {
        return false;
    }
    std::string received;
    return socket.wait_closed(patience, &received) &&
           response_statuses(received) == std::vector<int>{200};
}

const std::string chunked_head =
    "POST /api/health HTTP/1.1\r\nhost: 127.0.0.1\r\ntransfer-encoding: chunked\r\n\r\n";

struct Stall {
    const char* name;
    std::string bytes;
    // The answer before the close: 400, or none (0) for a connection that
    // the request deadline or the write timeout ends.
    int answer;
};

const std::vector<Stall>& stalls() {
    static const std::vector<Stall> all = {
        {"a chunk-size line longer than the receive buffer",
         chunked_head + "5;ext=" + std::string(20 * 1024, 'e'), 400},
        {"a chunk-size line that ends past the receive buffer",
         chunked_head + "5;ext=" + std::string(20 * 1024, 'e') + "\r\nhello\r\n0\r\n\r\n", 400},
        {"a trailer section longer than the receive buffer",
         chunked_head + "0\r\nx-trailer: " + std::string(20 * 1024, 't'), 400},
        {"a trailer section of many fields",
         [] {
             std::string bytes = chunked_head + "5\r\nhello\r\n0\r\n";
             for (int i = 0; i < 2000; ++i) {
                 bytes += "x-t" + std::to_string(i) + ": v\r\n";
             }
             return bytes;
         }(),
         400},
        {"half a request head", "GET /api/health HTTP/1.1\r\nhost: 127", 0},
        {"half a chunked body", chunked_head + "10\r\nhello", 0},
        {"half a counted body",
         "POST /api/health HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 100\r\n\r\nhello", 0},
        {"nothing at all", "", 0},
    };
    return all;
}

TEST(AbuseSlotTest, StalledRequestsReleaseTheirSlotsUnderTheCaps) {
    Abused abused(capped());
    const std::uint16_t port = abused.port();
    // Each kind of stall from addresses of its own, filling every address
    // to its cap, three rounds in a row: a slot that leaked would lock its
    // address out after the first.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        struct Open {
            const Stall* stall;
            std::string source;
            std::unique_ptr<test::LoopbackSocket> socket;
        };
        std::vector<Open> open;
        int address = 10;
        for (const Stall& stall : stalls()) {
            const std::string source = "127.0.0." + std::to_string(address++);
            for (std::size_t i = 0; i < per_address; ++i) {
                test::SocketOptions options = raw_socket;
                options.source = source;
                open.push_back(
                    {&stall, source, std::make_unique<test::LoopbackSocket>(port, options)});
                open.back().socket->send(stall.bytes);  // may fail once the server has answered
            }
        }
        for (Open& o : open) {
            SCOPED_TRACE(o.stall->name);
            std::string received;
            ASSERT_TRUE(o.socket->wait_closed(5s, &received)) << "still open after 5 s";
            const std::vector<int> expected =
                o.stall->answer == 0 ? std::vector<int>{} : std::vector<int>{o.stall->answer};
            EXPECT_EQ(response_statuses(received), expected) << received.substr(0, 200);
        }
        // Every address that was at its cap is served again, and only the
        // watching stream is left counted.
        for (const Open& o : open) {
            SCOPED_TRACE(o.stall->name);
            EXPECT_TRUE(served_from(port, o.source)) << "locked out: " << o.source;
        }
        EXPECT_TRUE(eventually([&] { return abused.live().service().connections() == 1; }))
            << abused.live().service().connections() << " connections counted";
    }
    abused.expect_everyone_else_served();
}

}  // namespace
}  // namespace live::e2e::abuse
