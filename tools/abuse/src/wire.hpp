// Loopback connections of the attacks, and what HTTP/1.1 answers say.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/loopback_socket.hpp"

namespace abuse {

using Clock = std::chrono::steady_clock;
using Socket = live::test::LoopbackSocket;

// A connection from `source` to 127.0.0.1:port, with the given SO_RCVBUF
// (0: the default) set before the handshake; nothing when it cannot connect.
[[nodiscard]] std::unique_ptr<Socket> connect_from(std::uint16_t port, const std::string& source,
                                                   int receive_buffer = 0);

void set_nonblocking(int fd);

// Sends what the socket takes of `bytes` without waiting and drops it from
// the front; false once the peer has closed or reset the connection.
bool send_some(int fd, std::string& bytes);

// The status codes of the HTTP/1.1 responses in `text`, in order.
[[nodiscard]] std::vector<int> response_statuses(std::string_view text);

// "400 ×3, 503 ×2" in order of first appearance; "none" for no status.
[[nodiscard]] std::string tally(const std::vector<int>& statuses);

struct Exchange {
    bool connected = false;
    bool closed = false;  // the peer closed within the limit
    std::string received;
    std::vector<int> statuses;

    // "200", "405, 200", "503 (still open)", "no answer", "no connection".
    [[nodiscard]] std::string describe() const;
};

// Sends `request` on a connection of its own from `source` and reads until
// the peer closes or `limit` passes.
[[nodiscard]] Exchange exchange(std::uint16_t port, const std::string& source,
                                std::string_view request, std::chrono::milliseconds limit);

// GET `path` with `connection: close`, as a fresh client asks.
[[nodiscard]] std::string get_request(std::string_view path);

[[nodiscard]] double seconds_since(Clock::time_point start, Clock::time_point now = Clock::now());

}  // namespace abuse
