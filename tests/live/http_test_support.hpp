// Test fixtures of the HTTP server layer: a server on a loopback port with a
// table of routes, body streams that report their fate, a blocking raw TCP
// client and an HTTP/1.1 response reader.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connections.hpp"
#include "http/handler.hpp"
#include "http/options.hpp"

namespace live::http::test {

using namespace std::chrono_literals;

// Upper bound of every wait in these tests; a passing test never waits it out.
inline constexpr std::chrono::milliseconds patience = 5s;

// What happened to the body streams of one kind.
class Probe {
  public:
    void created();
    void next_called();
    void parked();
    void cancelled();
    void destroyed();

    int destroyed_count() const;
    int next_calls() const;
    int cancelled_count() const;
    // True once `count` streams have been destroyed, false after `patience`.
    bool wait_destroyed(int count) const;
    // True once `count` streams wait for ever in next(), false after
    // `patience`. Closing before that would release a stream that never began
    // to wait, so nothing would be cancelled.
    bool wait_parked(int count) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int created_ = 0;
    int next_calls_ = 0;
    int parked_ = 0;
    int cancelled_ = 0;
    int destroyed_ = 0;
};

// Yields the given chunks, then ends, or waits for ever (like a quiet event
// stream) when `then_wait` is set.
std::unique_ptr<BodyStream> scripted_stream(std::vector<std::string> chunks, bool then_wait,
                                            std::shared_ptr<Probe> probe);

// Routes by path; unknown paths get 404.
using Route = std::function<Response(const Request&)>;
using Routes = std::map<std::string, Route, std::less<>>;
Handler route_handler(Routes routes);

// A text response with a content-type.
Response text_response(unsigned status, std::string body);

// The server, on 127.0.0.1 at a free port, run by two threads.
class TestServer {
  public:
    explicit TestServer(Handler handler, ServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }

  private:
    // Outlive the io_context, whose pending connections refer to them.
    Handler handler_;
    Connections connections_;
    boost::asio::io_context io_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

// A blocking TCP client on 127.0.0.1 whose reads give up after `patience`.
class RawClient {
  public:
    // Connects from `source` (another loopback address, say) when given, with
    // that receive buffer when it is above 0.
    explicit RawClient(std::uint16_t port, const char* source = nullptr, int receive_buffer = 0);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool send(std::string_view bytes);
    // Reads what is available, waiting at most `limit` for the first byte;
    // nullopt when the peer has closed (or reset) the connection.
    std::optional<std::string> receive(std::chrono::milliseconds limit = patience);
    // True when the peer closes the connection within `limit`; data that
    // arrives before is discarded.
    bool wait_closed(std::chrono::milliseconds limit = patience);
    void close();

    int fd() const noexcept { return fd_; }

  private:
    int fd_ = -1;
};

// One HTTP/1.1 response as read off the wire.
struct WireResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    bool chunked = false;
    std::vector<std::string> chunks;  // each HTTP chunk, when chunked

    std::optional<std::string> header(std::string_view name) const;
};

// Parses one response from the front of `data`. Returns the bytes it took,
// or 0 while incomplete. `no_body`: the answer to a HEAD request.
// `at_end`: the connection has closed, which ends a body without framing.
std::size_t parse_response(std::string_view data, bool no_body, bool at_end, WireResponse& out);

// Reads responses from the client until `count` are complete (or patience
// runs out; then fewer are returned). `pending` keeps the bytes read past them.
std::vector<WireResponse> read_responses(RawClient& client, std::size_t count, std::string& pending,
                                         bool no_body = false);

// Runs a command and returns what it wrote on standard output; nullopt when
// the program cannot be found.
std::optional<std::string> run_command(const std::string& program, const std::string& arguments);

// Redirects standard output into a pipe for the life of the object.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // True once the captured text contains `text`, false after `patience`.
    bool wait_for(std::string_view text);
    const std::string& text() const noexcept { return text_; }

  private:
    int saved_ = -1;
    int read_end_ = -1;
    std::string text_;
};

}  // namespace live::http::test
