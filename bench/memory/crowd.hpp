// A crowd of event-stream clients on one thread: non-blocking loopback
// connections to "/api/sse" over HTTP/1.1, read through epoll and thrown
// away as they arrive, so that the relay never waits for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace memory_bench {

class Crowd {
  public:
    explicit Crowd(std::uint16_t port);
    ~Crowd();
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // Starts `count` more connections; every `gzip_every`-th asks for gzip
    // (0: none does).
    void open(std::size_t count, std::size_t gzip_every);
    // Handles whatever the sockets have, waiting at most timeout_ms for it.
    void poll(int timeout_ms);
    // Closes every connection.
    void close_all();

    [[nodiscard]] std::size_t opened() const noexcept { return clients_.size(); }
    // Clients whose answer began with a 200 head and body bytes after it.
    [[nodiscard]] std::size_t joined() const noexcept { return joined_; }
    [[nodiscard]] std::size_t failed() const noexcept { return failed_; }
    [[nodiscard]] const std::string& first_error() const noexcept { return first_error_; }
    [[nodiscard]] std::uint64_t bytes_read() const noexcept { return bytes_read_; }

  private:
    struct Client {
        int fd = -1;
        bool gzip = false;
        bool sent = false;
        bool joined = false;
        std::string head;  // what came before the body, until it is complete
    };
    void handle(Client& client, std::uint32_t events);
    void read(Client& client);
    void fail(Client& client, const std::string& reason);

    std::uint16_t port_;
    int epoll_ = -1;
    std::vector<Client> clients_;
    std::vector<char> buffer_;
    std::size_t joined_ = 0;
    std::size_t failed_ = 0;
    std::string first_error_;
    std::uint64_t bytes_read_ = 0;
};

}  // namespace memory_bench
