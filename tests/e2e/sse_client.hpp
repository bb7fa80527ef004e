// Clients of the service for end-to-end tests, over loopback sockets:
// HTTP/1.1 on a raw socket and cleartext HTTP/2 (prior knowledge) through
// nghttp2's client session. Each keeps the response body as the pieces in
// which it arrived: one HTTP/1.1 chunk, or one HTTP/2 DATA frame, per piece.
// Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support/header_list.hpp"

namespace live::e2e {

using namespace std::chrono_literals;

// The longest any single wait of these tests may take; a passing test never
// waits it out. Generous for the sanitizer builds.
inline constexpr std::chrono::milliseconds patience = 20s;

enum class Protocol { http1, http2 };

[[nodiscard]] std::string_view name_of(Protocol protocol);

using test::HeaderList;

struct Head {
    int status = 0;      // 0 until the response head has arrived
    HeaderList headers;  // names in lower case, in arrival order

    // The value of the first header of that name.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
        return test::find_header(headers, name);
    }
};

struct ClientOptions {
    // SO_RCVBUF of the socket, set before it connects; 0 keeps the default.
    int receive_buffer = 0;
    // HTTP/2: the flow-control window of the stream and of the connection,
    // as large as browsers make them, so that the test's reading is not what
    // holds the service back.
    std::int32_t window = 8 * 1024 * 1024;
};

// One request and its response, read as far as the test asks.
class Client {
  public:
    // Connects to 127.0.0.1:port and sends the request with the given extra
    // headers (bytes as they stand). Throws std::runtime_error when it cannot
    // connect.
    [[nodiscard]] static std::unique_ptr<Client> open(Protocol protocol, std::uint16_t port,
                                                      std::string method, std::string path,
                                                      HeaderList headers = {},
                                                      ClientOptions options = {});
    [[nodiscard]] static std::unique_ptr<Client> get(Protocol protocol, std::uint16_t port,
                                                     std::string path, HeaderList headers = {},
                                                     ClientOptions options = {}) {
        return open(protocol, port, "GET", std::move(path), std::move(headers), options);
    }

    virtual ~Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Reads until done() holds (true), or the limit passes or the connection
    // ends first (then whatever done() says).
    virtual bool read_until(const std::function<bool()>& done,
                            std::chrono::milliseconds limit = patience) = 0;

    bool wait_head() {
        return read_until([this] { return head_.status != 0; });
    }
    bool wait_pieces(std::size_t count) {
        return read_until([this, count] { return pieces_.size() >= count; });
    }
    bool wait_complete() {
        return read_until([this] { return complete_; });
    }

    // Goes away: closes the socket without a word.
    virtual void close() = 0;

    [[nodiscard]] const Head& head() const noexcept { return head_; }
    // The body as it arrived, piece by piece.
    [[nodiscard]] const std::vector<std::string>& pieces() const noexcept { return pieces_; }
    [[nodiscard]] std::string body() const;
    // The whole response has arrived.
    [[nodiscard]] bool complete() const noexcept { return complete_; }
    // The connection has ended (or failed).
    [[nodiscard]] bool ended() const noexcept { return ended_; }
    // When each piece arrived.
    [[nodiscard]] const std::vector<std::chrono::steady_clock::time_point>& arrivals()
        const noexcept {
        return arrivals_;
    }

  protected:
    Client() = default;
    void add_piece(std::string piece);

    Head head_;
    std::vector<std::string> pieces_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    bool complete_ = false;
    bool ended_ = false;
};

// Resets the HTTP/2 client's stream with CANCEL and sends that at once; false
// for an HTTP/1.1 client.
bool cancel_stream(Client& client);

// The headers of a request for the event stream, gzip-compressed or not.
[[nodiscard]] HeaderList encoding_headers(bool gzip);

// Opens a request and waits for its whole response.
[[nodiscard]] std::unique_ptr<Client> fetch(Protocol protocol, std::uint16_t port,
                                            std::string method, std::string path,
                                            HeaderList headers = {});

}  // namespace live::e2e
