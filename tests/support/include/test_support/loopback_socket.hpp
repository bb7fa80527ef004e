// A blocking TCP connection to a port on 127.0.0.1 for test clients: bytes
// in, bytes out, nothing interpreted, every wait bounded by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace live::test {

struct SocketOptions {
    // SO_RCVBUF, set before connecting so that the window offered in the
    // handshake is small too; 0 keeps the default.
    int receive_buffer = 0;
    // A send that the peer never takes fails after this long; 0: no limit.
    std::chrono::seconds send_limit{0};
    // The local address to connect from (another loopback address, say);
    // empty: the system's choice.
    std::string source;
};

class LoopbackSocket {
  public:
    // Throws std::runtime_error when it cannot connect.
    explicit LoopbackSocket(std::uint16_t port, SocketOptions options = {});
    ~LoopbackSocket();
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    // Sends all of `bytes`; false once the peer refuses them (closed or reset).
    bool send(std::string_view bytes);
    // Waits up to `limit` for bytes and gives what one read returns: empty
    // when nothing came in time; nothing once the peer has closed or reset
    // the connection.
    std::optional<std::string> receive(std::chrono::milliseconds limit);
    // Reads until the peer closes, appending what arrives to `received` when
    // one is given; false when `limit` passes first.
    bool wait_closed(std::chrono::milliseconds limit, std::string* received = nullptr);
    // Closes without a word.
    void close();

    [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }
    [[nodiscard]] int fd() const noexcept { return fd_; }

  private:
    int fd_ = -1;
};

// A loopback port that nothing used a moment ago, below the kernel's
// ephemeral range where it has one, for a server that starts later.
[[nodiscard]] std::uint16_t free_loopback_port();

}  // namespace live::test
