// "/api/drivers" of the running executable: an error before the upstream has
// sent its state, the driver list once it has.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace e2e
