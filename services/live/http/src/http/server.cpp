#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connection.hpp"
#include "log/log.hpp"

namespace live::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Failures that concern one would-be connection, not the listener.
bool skipped_silently(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused;
}

// Finds peers that vanished without a word: keepalive probes on a quiet
// connection, and a bound on how long sent data may stay unacknowledged.
void watch_peer(tcp::socket& socket, std::chrono::steady_clock::duration write_timeout) {
    const int fd = socket.native_handle();
    const int on = 1;
    const int idle_seconds = 30;
    const int interval_seconds = 10;
    const int probes = 3;
    const auto user_timeout_ms = static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::milliseconds>(write_timeout).count());
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds, sizeof interval_seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

// Bounds the kernel memory a client that does not read can hold: the send
// buffer no longer grows by autotuning.
void limit_send_buffer(tcp::socket& socket, std::size_t bytes) {
    if (bytes == 0) {
        return;
    }
    const int size = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Linux keeps twice what is asked, up to twice net.core.wmem_max (on
    // Debian 208 KiB unless raised): what it grants is said once.
    static std::atomic<bool> told{false};
    int granted = 0;
    socklen_t length = sizeof granted;
    if (!told.exchange(true) &&
        ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &granted, &length) == 0) {
        LIVE_LOG_INFO("live", "send buffer per connection", logging::integer("asked", size),
                      logging::integer("granted", granted / 2));
    }
}

// A connection past a limit: a short 503 that tells the client when to come
// back, written at once (the send buffer of a new socket takes it), and the
// connection closes. What the client sent is not read, so the close may
// reach it as a reset: for an HTTP/2 client that is all it gets.
void refuse(tcp::socket& socket) {
    static constexpr std::string_view answer =
        "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nretry-after: 5\r\n"
        "connection: close\r\n\r\n";
    boost::system::error_code ignored;
    socket.write_some(asio::buffer(answer), ignored);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// Serves one accepted connection while it is counted in.
asio::awaitable<void> serve_counted(tcp::socket socket, Handler handler, ServerOptions options,
                                    Connections::Registration registration) {
    co_await serve_connection(std::move(socket), std::move(handler), options, registration.drain());
}

// A connection past a limit, answered by the refusal handler: one request,
// a short timeout, then the close.
ServerOptions refusal_options(ServerOptions options, const Refusals& refusals) {
    options.request_timeout = std::min(options.request_timeout, refusals.request_timeout);
    options.single_request = true;
    options.observer = nullptr;
    return options;
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor& acceptor, const Handler& handler, ServerOptions options,
                            ConnectionExecutors executors, Connections& connections) {
    co_await serve(acceptor, handler, options, std::move(executors), connections, Refusals{});
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, const Handler& handler, ServerOptions options,
                            ConnectionExecutors executors, Connections& connections,
                            Refusals refusals) {
    const ServerOptions refused_options = refusal_options(options, refusals);
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        asio::any_io_executor connection =
            executors ? executors() : asio::make_strand(acceptor.get_executor());
        auto [ec, socket] =
            co_await acceptor.async_accept(connection, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            boost::system::error_code ignored;
            // Each body chunk is sent as soon as it is written, not held back
            // until the previous one is acknowledged.
            socket.set_option(tcp::no_delay(true), ignored);
            // Body chunks are written straight from the connection's coroutine
            // when the send buffer has room (see write_all).
            socket.non_blocking(true, ignored);
            const tcp::endpoint peer = socket.remote_endpoint(ignored);
            bool per_address = false;
            std::optional<Connections::Registration> counted =
                connections.add(connection, peer.address(), &per_address);
            if (!counted) {
                if (options.observer != nullptr) {
                    options.observer->connection_refused();
                }
                // Its request is read and answered (an event stream that a
                // browser comes back to later), while few such are open.
                std::optional<Connections::Registration> answered =
                    refusals.handler && refusals.connections != nullptr
                        ? refusals.connections->add(connection, peer.address())
                        : std::nullopt;
                if (!answered) {
                    refuse(socket);
                    continue;
                }
                const Refusal why =
                    per_address ? Refusal::connections_per_address : Refusal::connections;
                Handler refusal = [answer = refusals.handler, why](Request request) {
                    return answer(std::move(request), why);
                };
                watch_peer(socket, options.write_timeout);
                asio::co_spawn(connection,
                               serve_counted(std::move(socket), std::move(refusal), refused_options,
                                             std::move(*answered)),
                               asio::detached);
                continue;
            }
            watch_peer(socket, options.write_timeout);
            limit_send_buffer(socket, options.send_buffer);
            asio::co_spawn(connection,
                           serve_counted(std::move(socket), handler, options, std::move(*counted)),
                           asio::detached);
            continue;
        }
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
            co_return;  // cancelled, or the acceptor was closed
        }
        if (skipped_silently(ec)) {
            continue;
        }
        std::string message = "accept error: " + ec.message();
        LIVE_LOG_ERROR("live", message);
        pause.expires_after(options.accept_error_pause);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace live::http
