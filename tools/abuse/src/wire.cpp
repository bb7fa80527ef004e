#include "wire.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace abuse {

std::unique_ptr<Socket> connect_from(std::uint16_t port, const std::string& source,
                                     int receive_buffer) {
    live::test::SocketOptions options;
    options.receive_buffer = receive_buffer;
    options.source = source;
    try {
        return std::make_unique<Socket>(port, options);
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool send_some(int fd, std::string& bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

std::vector<int> response_statuses(std::string_view text) {
    std::vector<int> statuses;
    for (std::size_t at = text.find("HTTP/1."); at != std::string_view::npos;
         at = text.find("HTTP/1.", at + 1)) {
        if (at + 12 <= text.size() && text[at + 8] == ' ') {
            statuses.push_back(std::atoi(std::string(text.substr(at + 9, 3)).c_str()));
        }
    }
    return statuses;
}

std::string tally(const std::vector<int>& statuses) {
    std::vector<std::pair<int, std::size_t>> counts;
    for (const int status : statuses) {
        auto it = std::find_if(counts.begin(), counts.end(),
                               [status](const auto& c) { return c.first == status; });
        if (it == counts.end()) {
            counts.emplace_back(status, 1);
        } else {
            ++it->second;
        }
    }
    if (counts.empty()) {
        return "none";
    }
    std::string text;
    for (const auto& [status, n] : counts) {
        if (!text.empty()) {
            text += ", ";
        }
        text += std::to_string(status) + " ×" + std::to_string(n);
    }
    return text;
}

std::string Exchange::describe() const {
    if (!connected) {
        return "no connection";
    }
    std::string text;
    for (const int status : statuses) {
        text += (text.empty() ? "" : ", ") + std::to_string(status);
    }
    if (text.empty()) {
        return closed ? "closed without an answer" : "no answer";
    }
    return closed ? text : text + " (still open)";
}

Exchange exchange(std::uint16_t port, const std::string& source, std::string_view request,
                  std::chrono::milliseconds limit) {
    Exchange result;
    auto socket = connect_from(port, source);
    if (!socket) {
        return result;
    }
    result.connected = true;
    set_nonblocking(socket->fd());
    // The requests are small: the socket takes them whole. A peer that
    // refused them early has said why; that is read either way.
    std::string pending(request);
    send_some(socket->fd(), pending);
    result.closed = socket->wait_closed(limit, &result.received);
    result.statuses = response_statuses(result.received);
    return result;
}

std::string get_request(std::string_view path) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n";
}

double seconds_since(Clock::time_point start, Clock::time_point now) {
    return std::chrono::duration<double>(now - start).count();
}

}  // namespace abuse
