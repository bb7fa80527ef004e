// The stop of the executable: SIGTERM or SIGINT ends every open response
// properly, so that clients reconnect at once, and the process exits with
// status 0; a second signal ends it at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "http_clients.hpp"
#include "live_process.hpp"
#include "replay/server.hpp"

namespace e2e {
namespace {

// The upstream's state once, then nothing for an hour.
replay::Options quiet_state() {
    replay::Options options;
    options.check_credentials = false;
    options.recording.state = R"({"LapCount":{"CurrentLap":3}})";
    options.recording.frames.push_back({std::chrono::hours(1), "{}"});
    return options;
}

// A client following the event stream with curl until the stream ends.
std::unique_ptr<Child> follow(const TempDir& folder, const std::string& name, std::uint16_t port,
                              bool http2) {
    Child::Launch launch;
    launch.argv = {CURL_PROGRAM,
                   "--silent",
                   "--no-buffer",
                   "--raw",
                   http2 ? "--http2-prior-knowledge" : "--http1.1",
                   "http://127.0.0.1:" + std::to_string(port) + "/api/sse"};
    launch.working_directory = folder.path();
    launch.out_file = folder.path() / (name + ".out");
    launch.err_file = folder.path() / (name + ".err");
    return std::make_unique<Child>(launch);
}

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class StopTest : public ::testing::TestWithParam<int> {};

TEST_P(StopTest, EveryStreamEndsProperlyAndTheProcessExitsWithZero) {
    const int signal = GetParam();
    replay::Server upstream(quiet_state());
    Environment environment = service_environment();
    environment.set("WS_URL", "ws://" + upstream.base() + "/connect");
    LiveProcess live(environment);
    ASSERT_TRUE(live.wait_serving()) << live.errors();

    TempDir folder;
    auto plain = follow(folder, "http1", live.port(), false);
    auto multiplexed = follow(folder, "http2", live.port(), true);
    // Both streams have their initial event.
    ASSERT_TRUE(eventually([&] {
        return read_file(folder.path() / "http1.out").find("event: initial") != std::string::npos &&
               read_file(folder.path() / "http2.out").find("event: initial") != std::string::npos;
    }));

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(live.pid(), signal), 0);
    EXPECT_EQ(live.wait_exit(), 0) << live.errors();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
    // curl ends with 0 only for a response that ended: the last chunk, or
    // END_STREAM.
    EXPECT_EQ(plain->wait_exit(patience), 0) << read_file(folder.path() / "http1.err");
    EXPECT_EQ(multiplexed->wait_exit(patience), 0) << read_file(folder.path() / "http2.err");
    EXPECT_TRUE(read_file(folder.path() / "http1.out").ends_with("\r\n0\r\n\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                             return std::string(info.param == SIGTERM ? "sigterm" : "sigint");
                         });

TEST(Stop, ASecondSignalEndsTheProcessAtOnce) {
    Environment environment = service_environment();
    environment.set("LIVE_LOG", "info");
    LiveProcess live(environment);
    ASSERT_TRUE(live.wait_serving()) << live.errors();
    // A request that never ends holds the stop back: its connection waits
    // for the rest of the request.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(live.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string partial = "GET /api/health HTTP/1.1\r\nHost";
    ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(partial.size()));

    ASSERT_EQ(::kill(live.pid(), SIGTERM), 0);
    ASSERT_TRUE(live.wait_for_log("stopping")) << live.log();
    const auto second = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(live.pid(), SIGTERM), 0);
    EXPECT_EQ(live.wait_exit(), -1);  // ended by the signal
    EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(2));
    ::close(fd);
}

}  // namespace
}  // namespace e2e
