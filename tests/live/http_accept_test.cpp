// The accept loop keeps serving through accept failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http_test_support.hpp"
#include "log/capture.hpp"
#include "test_support/eventually.hpp"

namespace live::http::test {
namespace {

int highest_open_fd() {
    int highest = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* entry = ::readdir(dir)) {
        highest = std::max(highest, std::atoi(entry->d_name));
    }
    ::closedir(dir);
    return highest;
}

// Leaves the process without a free file descriptor until destroyed.
class DescriptorDrought {
  public:
    DescriptorDrought() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(highest_open_fd()) + 1;
        ::setrlimit(RLIMIT_NOFILE, &tight);
        // Fill the holes below the limit.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            fillers_.push_back(fd);
        }
    }
    ~DescriptorDrought() {
        for (int fd : fillers_) {
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

// Every captured line, as the log would show it.
std::string captured_text(const logging::Capture& capture) {
    std::string text;
    for (const logging::Capture::Line& line : capture.lines()) {
        text += line.text + "\n";
    }
    return text;
}

// Sanitizer runtimes need descriptors of their own (a pipe to probe memory),
// so a process without any misleads them into false reports.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

TEST(AcceptLoop, LogsAFailurePausesAndServesAgain) {
    if (sanitized) {
        GTEST_SKIP() << "needs a process without free descriptors";
    }
    ServerOptions options;
    options.accept_error_pause = std::chrono::milliseconds(20);
    Routes routes;
    routes["/hello"] = [](const Request&) { return text_response(200, "hello world"); };
    logging::Capture log("error");
    TestServer server(route_handler(routes), options);

    // The client's socket exists before the drought; the kernel completes its
    // connection, but the server has no descriptor to accept it with.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval limit{static_cast<time_t>(patience.count() / 1000), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool logged = false;
    {
        DescriptorDrought drought;
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        logged = live::test::eventually(
            [&] {
                return captured_text(log).find("accept error: Too many open files") !=
                       std::string::npos;
            },
            patience);
    }
    const std::string text = captured_text(log);
    EXPECT_TRUE(logged) << text;
    EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
    EXPECT_NE(text.find("live"), std::string::npos) << text;

    // The same connection is accepted once descriptors are free again.
    const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_TRUE(got.ends_with("hello world")) << got;
}

}  // namespace
}  // namespace live::http::test
