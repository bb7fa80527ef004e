/*
 * Opens many non-blocking sockets and drives each through connect, request, response head and body
 * with one epoll set. open() only starts connections; the rest happens in poll(), so the caller
 * has to keep calling it. handle() sends the request once the socket is writable, read() checks
 * the head and throws the body away, and fail() drops a client at any step. A client keeps its
 * place in clients_ after a failure, because the epoll events find it by that index.
 */
#include "crowd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace memory_bench {

namespace {

constexpr std::string_view plain_request =
    "GET /api/sse HTTP/1.1\r\nhost: 127.0.0.1\r\naccept: text/event-stream\r\n\r\n";
constexpr std::string_view gzip_request =
    "GET /api/sse HTTP/1.1\r\nhost: 127.0.0.1\r\naccept: text/event-stream\r\n"
    "accept-encoding: gzip\r\n\r\n";
// A head longer than this is no answer of the relay's.
constexpr std::size_t head_limit = 4096;

}  // namespace

// One 256 KiB buffer serves every client, as nothing in it is needed after the read that filled
// it.
Crowd::Crowd(std::uint16_t port) : port_(port), buffer_(std::size_t{256} * 1024) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
    }
}

Crowd::~Crowd() {
    close_all();
    ::close(epoll_);
}

void Crowd::open(std::size_t count, std::size_t gzip_every) {
    // Indexes are the epoll cookies: no reallocation once connections run.
    clients_.reserve(clients_.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        Client client;
        // Counts over all calls: with 2 the clients 0, 2, 4 ask for gzip, also when they are
        // opened 50 at a time.
        client.gzip = gzip_every != 0 && clients_.size() % gzip_every == 0;
        client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (client.fd < 0) {
            // Stored before it fails, so that opened() counts it too.
            clients_.push_back(std::move(client));
            fail(clients_.back(), std::string("socket: ") + std::strerror(errno));
            continue;
        }
        const int on = 1;
        ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int connected =
            ::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        clients_.push_back(std::move(client));
        Client& added = clients_.back();
        // EINPROGRESS is the usual answer of a non-blocking connect; EPOLLOUT later tells that it
        // has ended.
        if (connected != 0 && errno != EINPROGRESS) {
            fail(added, std::string("connect: ") + std::strerror(errno));
            continue;
        }
        epoll_event watch{};
        watch.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        watch.data.u64 = clients_.size() - 1;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, added.fd, &watch);
    }
}

void Crowd::poll(int timeout_ms) {
    epoll_event events[512];
    const int ready = ::epoll_wait(epoll_, events, 512, timeout_ms);
    for (int i = 0; i < ready; ++i) {
        handle(clients_[events[i].data.u64], events[i].events);
    }
}

void Crowd::handle(Client& client, std::uint32_t events) {
    if (client.fd < 0) {
        return;
    }
    if ((events & EPOLLERR) != 0) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        fail(client, std::string("socket error: ") + std::strerror(error));
        return;
    }
    if (!client.sent && (events & EPOLLOUT) != 0) {
        const std::string_view request = client.gzip ? gzip_request : plain_request;
        // A fresh socket's buffer takes the whole request.
        if (::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            fail(client, std::string("send: ") + std::strerror(errno));
            return;
        }
        client.sent = true;
        epoll_event watch{};
        // If EPOLLOUT stayed, idle connections would count as writable all the time and epoll_wait
        // would not wait. MOD replaces the cookie too, so the index is set again.
        watch.events = EPOLLIN | EPOLLRDHUP;
        watch.data.u64 = static_cast<std::uint64_t>(&client - clients_.data());
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd, &watch);
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) != 0) {
        read(client);
    }
}

void Crowd::read(Client& client) {
    // Reads until the socket is empty or the client fails; once it has joined, its bytes are only
    // counted.
    for (;;) {
        const ssize_t got = ::recv(client.fd, buffer_.data(), buffer_.size(), 0);
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                fail(client, std::string("recv: ") + std::strerror(errno));
            }
            return;
        }
        if (got == 0) {
            fail(client, "the relay closed the stream");
            return;
        }
        bytes_read_ += static_cast<std::uint64_t>(got);
        if (client.joined) {
            continue;
        }
        client.head.append(buffer_.data(), static_cast<std::size_t>(got));
        const std::size_t end = client.head.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (client.head.size() > head_limit) {
                fail(client, "no response head in the first 4 KB");
                return;
            }
            continue;
        }
        if (!client.head.starts_with("HTTP/1.1 200 ")) {
            fail(client, "answered " + client.head.substr(0, client.head.find('\r')));
            return;
        }
        // The blank line's four bytes end the head, so with end at 100 a length of 104 has no body
        // yet and 105 joins.
        if (client.head.size() > end + 4) {
            client.joined = true;
            ++joined_;
            // The swap gives the memory back, which clear() would not have to do.
            std::string().swap(client.head);
        }
    }
}

// Keeps only the first reason, and joined_ falls again when a joined client is lost, so it counts
// the clients still streaming. Closing the socket also takes it out of the epoll set.
void Crowd::fail(Client& client, const std::string& reason) {
    if (first_error_.empty()) {
        first_error_ = reason;
    }
    ++failed_;
    if (client.joined) {
        --joined_;
        client.joined = false;
    }
    if (client.fd >= 0) {
        ::close(client.fd);
        client.fd = -1;
    }
}

void Crowd::close_all() {
    for (Client& client : clients_) {
        if (client.fd >= 0) {
            ::close(client.fd);
        }
    }
    // failed_, first_error_ and bytes_read_ stay, so they can still be read after the crowd has
    // left.
    clients_.clear();
    joined_ = 0;
}

}  // namespace memory_bench
