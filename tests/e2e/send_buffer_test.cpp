// Accepted sockets have a send buffer of a fixed size, so that clients that
// do not read hold a bounded amount of the host's TCP memory each.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "abuse_support.hpp"

namespace live::e2e::abuse {
namespace {

std::uint16_t port_of(int fd, bool peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int rv = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return rv == 0 && address.sin_family == AF_INET ? ntohs(address.sin_port) : 0;
}

// The inode of the loopback connection from `client_port` to `server_port`
// as the kernel lists it.
std::optional<std::string> inode_of(std::uint16_t server_port, std::uint16_t client_port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        const auto port = [](const std::string& address) {
            const std::size_t colon = address.find(':');
            return colon == std::string::npos ? 0UL
                                              : std::stoul(address.substr(colon + 1), nullptr, 16);
        };
        if (port(local) == server_port && port(remote) == client_port) {
            return inode;
        }
    }
    return std::nullopt;
}

// The service runs in this process: its side of the connection from
// `client_port` to `server_port` is one of this process's descriptors. They
// are matched by name only, since the service's threads open and close the
// others meanwhile.
std::optional<int> server_side(std::uint16_t server_port, std::uint16_t client_port) {
    const std::optional<std::string> inode = inode_of(server_port, client_port);
    if (!inode) {
        return std::nullopt;
    }
    const std::string wanted = "socket:[" + *inode + "]";
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::optional<int> found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        std::array<char, 64> target{};
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size() - 1);
        if (length > 0 &&
            std::string_view(target.data(), static_cast<std::size_t>(length)) == wanted) {
            found = std::atoi(entry->d_name);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

int send_buffer_of(int fd) {
    int size = 0;
    socklen_t length = sizeof size;
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length);
    return size;
}

std::size_t wmem_max() {
    std::ifstream file("/proc/sys/net/core/wmem_max");
    std::size_t most = 0;
    file >> most;
    return most;
}

TEST(SendBufferTest, AcceptedSocketsHaveTheConfiguredSendBuffer) {
    for (const std::size_t configured :
         {std::size_t{64} * 1024, http::ServerOptions{}.send_buffer}) {
        SCOPED_TRACE(configured);
        LiveSettings settings;
        settings.server.send_buffer = configured;
        const replay::Recording recording = held_open(replay::Recording{});
        LiveService live(upstream_for(recording), settings);
        test::LoopbackSocket client(live.port());
        // Once the server has answered, its side is accepted and set up.
        ASSERT_TRUE(client.send("GET /api/health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"));
        std::optional<std::string> answer;
        ASSERT_TRUE(eventually([&] {
            answer = client.receive(10ms);
            return answer && !answer->empty();
        }));
        const std::optional<int> fd = server_side(live.port(), port_of(client.fd(), false));
        ASSERT_TRUE(fd) << "the server's side of the connection was not found";
        // Linux keeps twice the size asked for, capped at net.core.wmem_max.
        EXPECT_EQ(static_cast<std::size_t>(send_buffer_of(*fd)),
                  2 * std::min(configured, wmem_max()));
    }
}

}  // namespace
}  // namespace live::e2e::abuse
