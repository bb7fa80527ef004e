#include "test_support/loopback_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <random>
#include <stdexcept>

namespace live::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

LoopbackSocket::LoopbackSocket(std::uint16_t port, SocketOptions options) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::runtime_error("socket failed");
    }
    // Set before connecting, because TCP agrees the window scale in the handshake.
    if (options.receive_buffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                     sizeof options.receive_buffer);
    }
    // Bounds a blocked send: when the peer stops reading, send returns false after this many
    // seconds instead of hanging.
    if (options.send_limit.count() > 0) {
        const timeval limit{options.send_limit.count(), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    if (!options.source.empty()) {
        // The port stays 0, so the kernel picks the source port and only the address is fixed.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, options.source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            // A constructor that throws gets no destructor call, so the descriptor is closed by
            // hand.
            close();
            throw std::runtime_error("cannot connect from " + options.source);
        }
    }
    const sockaddr_in address = loopback(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close();
        throw std::runtime_error("connect failed");
    }
}

LoopbackSocket::~LoopbackSocket() {
    close();
}

void LoopbackSocket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool LoopbackSocket::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would kill the process. The kernel may take only part of the bytes, hence the loop.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> LoopbackSocket::receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // A negative limit is raised to 0, since poll would take it as waiting for ever.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(limit.count(), 0))) <= 0) {
        return std::string();
    }
    std::array<char, 65536> buffer;
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
        return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return std::string();
    }
    // Reached when the peer has closed its side (n is 0) or on a real error such as a reset.
    return std::nullopt;
}

bool LoopbackSocket::wait_closed(std::chrono::milliseconds limit, std::string* received) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        // The cast rounds down, so 0.4 ms left would become 0 and the loop would spin; it waits at
        // least 1 ms.
        std::optional<std::string> got = receive(std::max(left, std::chrono::milliseconds(1)));
        if (!got) {
            return true;
        }
        if (received != nullptr) {
            received->append(*got);
        }
    }
    return false;
}

namespace {

// The first port the kernel hands out to sockets without a port of their own
// (outgoing connections, listeners on port 0).
unsigned ephemeral_low() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // Stays 0 when the file cannot be read, which sends free_loopback_port to its fallback.
    unsigned low = 0;
    range >> low;
    return low;
}

// The port a fresh socket gets when it binds `port` on loopback (0: any
// free one), or 0 when it cannot.
std::uint16_t bound_port(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in address = loopback(port);
    socklen_t length = sizeof address;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    return ok ? ntohs(address.sin_port) : 0;
}

}  // namespace

std::uint16_t free_loopback_port() {
    // Drawn below the ephemeral range: a port found free there stays free
    // until the server binds it, whereas one from the range may meanwhile
    // become the source port of any of the many connections the tests open.
    constexpr unsigned lowest = 10000;
    const unsigned low = ephemeral_low();
    // With a range starting at 32768, ports 10000 to 32767 are drawn. A start of 11000 or lower
    // leaves too few to draw from, so the kernel chooses instead.
    if (low > lowest + 1000) {
        thread_local std::mt19937 draw{std::random_device{}()};
        std::uniform_int_distribution<unsigned> port(lowest, low - 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto candidate = static_cast<std::uint16_t>(port(draw));
            if (bound_port(candidate) != 0) {
                return candidate;
            }
        }
    }
    const std::uint16_t any = bound_port(0);
    if (any == 0) {
        throw std::runtime_error("cannot find a free loopback port");
    }
    return any;
}

}  // namespace live::test
