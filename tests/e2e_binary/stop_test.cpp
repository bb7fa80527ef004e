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
#include "test_support/loopback_socket.hpp"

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

// A client that takes nothing: its stream's end cannot be written before the
// stop's grace is over. The process still exits with 0 soon after, its
// connections ended at once, with nothing of the service left behind (the
// sanitizer builds check the last part at exit).
TEST(Stop, AStreamThatCannotEndInTimeIsEndedAndTheProcessStillExits) {
    replay::Options options;
    options.check_credentials = false;
    options.recording.state = R"({"LapCount":{"CurrentLap":1}})";
    // Half a megabyte every 50 ms: more than the socket buffers on both sides
    // within a second.
    for (int i = 1; i <= 40; ++i) {
        options.recording.frames.push_back(
            {std::chrono::milliseconds(50 * i),
             R"({"M":[{"H":"Streaming","M":"feed","A":["Bulk",{"Text":")" +
                 std::string(512 * 1024, static_cast<char>('a' + i % 26)) + R"("}]}]})"});
    }
    options.recording.frames.push_back({std::chrono::hours(1), "{}"});
    replay::Server upstream(options);
    Environment environment = service_environment();
    environment.set("WS_URL", "ws://" + upstream.base() + "/connect").set("LIVE_LOG", "info");
    LiveProcess live(environment);
    ASSERT_TRUE(live.wait_serving()) << live.errors();
    ASSERT_TRUE(live.wait_for_log("subscribed")) << live.log();

    live::test::LoopbackSocket stuck(
        live.port(),
        live::test::SocketOptions{.receive_buffer = 4096, .send_limit = {}, .source = {}});
    ASSERT_TRUE(stuck.send("GET /api/sse HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(live.wait_for_log("new sse connection")) << live.log();
    std::this_thread::sleep_for(1s);  // the frames fill the buffers meanwhile

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(live.pid(), SIGTERM), 0);
    EXPECT_EQ(live.wait_exit(), 0) << live.errors();
    // The grace (5 s), and the moment the ended connections take to go.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(8));
    EXPECT_NE(live.log().find("stopped before every connection had closed"), std::string::npos)
        << live.log();
}

}  // namespace
}  // namespace e2e
