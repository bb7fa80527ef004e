// "/api/drivers" of the running executable: an error before the upstream has
// sent its state, the driver list once it has.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "http_clients.hpp"
#include "live_process.hpp"
#include "replay/server.hpp"

namespace e2e {
namespace {

// Keys "2", "10" and "1", as the upstream sends them: the array must follow
// the byte order of the keys ("1", "10", "2"), not their numeric order or the
// order of the text.
replay::Options upstream_with_drivers(std::uint16_t port) {
    replay::Options options;
    options.port = port;
    options.check_credentials = false;
    options.recording.state =
        R"({"DriverList":{"2":{"RacingNumber":"2","Tla":"SAR"},)"
        R"("10":{"RacingNumber":"10","Tla":"GAS","Line":7},)"
        R"("1":{"RacingNumber":"1","Tla":"VER"}},"Heartbeat":{"Utc":"2024-05-26T13:00:00Z"}})";
    // Nothing more for an hour: the connection stays, the state with it.
    options.recording.frames.push_back({std::chrono::hours(1), "{}"});
    return options;
}

constexpr std::string_view expected_drivers = R"([{"racingNumber":"1","tla":"VER"},)"
                                              R"({"line":7,"racingNumber":"10","tla":"GAS"},)"
                                              R"({"racingNumber":"2","tla":"SAR"}])";

TEST(Drivers, FailsBeforeTheUpstreamsStateAndListsTheDriversAfterIt) {
    // The upstream's port is chosen now and served only once the error has
    // been seen, so the first request surely comes before any state.
    const std::uint16_t upstream_port = free_loopback_port();
    Environment environment = service_environment();
    environment.set("WS_URL",
                    "ws://127.0.0.1:" + std::to_string(upstream_port) + "/signalr/connect");
    LiveProcess live(environment);
    ASSERT_TRUE(live.wait_serving()) << live.errors();

    for (Client client : {Client::curl_http1, Client::curl_http2}) {
        SCOPED_TRACE(to_string(client));
        const Reply early = fetch(client, live.port(), {"GET", "/api/drivers", {}});
        EXPECT_EQ(early.status, 500);
        EXPECT_EQ(early.body, "");
        EXPECT_EQ(early.count("content-type"), 0u);
    }
    EXPECT_TRUE(
        live.wait_for_log(" ERROR live::server::drivers: failed to get drivers from live state\n"))
        << live.log();

    replay::Server upstream(upstream_with_drivers(upstream_port));
    const auto deadline = std::chrono::steady_clock::now() + patience;
    Reply reply;
    while (std::chrono::steady_clock::now() < deadline) {
        reply = fetch(Client::curl_http1, live.port(), {"GET", "/api/drivers", {}});
        if (reply.status != 500) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, expected_drivers);
    EXPECT_EQ(reply.header("content-type"), "application/json");

    for (Client client : {Client::curl_http2, Client::nghttp}) {
        SCOPED_TRACE(to_string(client));
        const Reply over_http2 = fetch(client, live.port(), {"GET", "/api/drivers", {}});
        EXPECT_EQ(over_http2.status, 200);
        EXPECT_EQ(over_http2.body, expected_drivers);
    }
    const Reply head = fetch(Client::curl_http1, live.port(), {"HEAD", "/api/drivers", {}});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-type"), "application/json");
}

// Sends `count` pipelined requests on one connection and reads until the
// last answer's end (the service closes nothing here); false on a failure.
bool pipeline(std::uint16_t port, const std::string& request, int count) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    std::string all;
    for (int i = 0; i < count; ++i) {
        all += request;
    }
    bool sent =
        ::send(fd, all.data(), all.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(all.size());
    std::string received;
    int answers = 0;
    while (sent && answers < count) {
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t at = 0; (at = received.find("HTTP/1.1 ")) != std::string::npos;) {
            ++answers;
            received.erase(0, at + 9);
        }
    }
    ::close(fd);
    return answers == count;
}

std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Anyone can make the service log an ERROR line; a flood of them is cut down
// to a burst and a steady trickle, and the count of what was dropped is told.
TEST(Drivers, AFloodOfFailedRequestsLeavesAFewLinesAndACount) {
    Environment environment = service_environment();
    LiveProcess live(environment);
    ASSERT_TRUE(live.wait_serving()) << live.errors();
    ASSERT_TRUE(pipeline(live.port(), "GET /api/drivers HTTP/1.1\r\nHost: x\r\n\r\n", 400));
    const std::string line =
        " ERROR live::server::drivers: failed to get drivers from live state\n";
    // Then one request at a time until a line is let through again.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (live.log().find("log lines suppressed") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        fetch(Client::curl_http1, live.port(), {"GET", "/api/drivers", {}});
    }
    const std::string log = live.log();
    EXPECT_LT(occurrences(log, line), 40u) << log;
    EXPECT_NE(log.find("ERROR live::server::drivers: log lines suppressed "
                       "message=\"failed to get drivers from live state\" count="),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace e2e
