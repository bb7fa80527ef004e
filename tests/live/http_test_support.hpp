// Test fixtures of the HTTP server layer: a server on a loopback port with a
// table of routes, body streams that report their fate, and HTTP/1.1
// responses read off a loopback socket.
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

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connections.hpp"
#include "http/handler.hpp"
#include "http/options.hpp"
#include "test_support/h2_client.hpp"
#include "test_support/header_list.hpp"
#include "test_support/loopback_socket.hpp"

namespace live::http::test {

using namespace std::chrono_literals;
using live::test::find_header;
using live::test::H2Client;
using live::test::HeaderList;
using live::test::LoopbackSocket;

// Upper bound of every wait in these tests; a passing test never waits it out.
inline constexpr std::chrono::milliseconds patience = 5s;

// What happened to the body streams of one kind.
class Probe {
  public:
    void created() { bump(created_); }
    void next_called() { bump(next_calls_); }
    void parked() { bump(parked_); }
    void cancelled() { bump(cancelled_); }
    void destroyed() { bump(destroyed_); }

    int destroyed_count() const { return read(destroyed_); }
    int next_calls() const { return read(next_calls_); }
    int cancelled_count() const { return read(cancelled_); }
    // True once `count` streams have been destroyed, false after `patience`.
    bool wait_destroyed(int count) const { return wait_for(destroyed_, count); }
    // True once `count` streams wait for ever in next(), false after
    // `patience`. Closing before that would release a stream that never began
    // to wait, so nothing would be cancelled.
    bool wait_parked(int count) const { return wait_for(parked_, count); }

  private:
    void bump(int& counter);
    int read(const int& counter) const;
    bool wait_for(const int& counter, int count) const;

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

// A test's routes (Routes has handler() and whatever its streams report to)
// served on a loopback port, and one client connected to them: a
// LoopbackSocket for HTTP/1.1, an H2Client for HTTP/2.
template <typename Routes, typename Client>
struct Served : Routes {
    explicit Served(ServerOptions options = {})
        : server(this->handler(), std::move(options)), client(server.port()) {}

    TestServer server;
    Client client;
};

// Once `count` quiet streams wait, closes the client's connection and expects
// every one of them cancelled and destroyed.
template <typename Client>
void expect_close_releases_parked(Client& client, const Probe& probe, int count) {
    ASSERT_TRUE(probe.wait_parked(count));
    client.close();
    EXPECT_TRUE(probe.wait_destroyed(count));
    EXPECT_EQ(probe.cancelled_count(), count);
}

// One HTTP/1.1 response as read off the wire.
struct WireResponse {
    int status = 0;
    HeaderList headers;  // names in lower case
    std::string body;
    bool chunked = false;
    std::vector<std::string> chunks;  // each HTTP chunk, when chunked

    std::optional<std::string> header(std::string_view name) const {
        return find_header(headers, name);
    }
};

// Parses one response from the front of `data`. Returns the bytes it took,
// or 0 while incomplete. `no_body`: the answer to a HEAD request.
// `at_end`: the connection has closed, which ends a body without framing.
std::size_t parse_response(std::string_view data, bool no_body, bool at_end, WireResponse& out);

// Reads responses from the client until `count` are complete (or patience
// runs out; then fewer are returned). `pending` keeps the bytes read past them.
std::vector<WireResponse> read_responses(LoopbackSocket& client, std::size_t count,
                                         std::string& pending, bool no_body = false);

// Runs a program and returns what it wrote on standard output; nullopt when
// the program cannot be found.
std::optional<std::string> run_command(const std::string& program,
                                       const std::vector<std::string>& arguments);

}  // namespace live::http::test
