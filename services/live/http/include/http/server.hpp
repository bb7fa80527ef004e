// The accept loop of the HTTP server.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connections.hpp"
#include "http/handler.hpp"
#include "http/options.hpp"

namespace live::http {

// Gives the executor of the next accepted connection. Everything of one
// connection runs on it, so it must not run two handlers at once: a strand, or
// an io_context that a single thread runs.
using ConnectionExecutors = std::function<boost::asio::any_io_executor()>;

// Accepts connections on a bound, listening acceptor and serves each one as a
// coroutine of its own, counted in `connections` for as long as it lives, on
// the executor that `executors` gives, or without it on a strand of its own
// over the acceptor's executor. A connection refused, reset or aborted before
// it was accepted is skipped; any other accept failure is logged ("accept
// error: " and the reason) and accepting pauses for
// options.accept_error_pause. Runs until cancelled or the acceptor is closed;
// connections already accepted go on after it ends. The acceptor, handler
// and connections must outlive every connection.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, const Handler& handler,
                                   ServerOptions options, ConnectionExecutors executors,
                                   Connections& connections);

// Which connection limit a connection is past.
enum class Refusal { connections, connections_per_address };

// The answer to a request of a connection past a limit.
using RefusalHandler = std::function<boost::asio::awaitable<Response>(Request, Refusal)>;

// How connections past the limits are answered: their request head is read
// (under the usual head limits, with a short timeout) and answered by
// `handler`, one request per connection, while at most `limits` of them are
// served at once; past those, a bare 503 with retry-after at once.
struct Refusals {
    RefusalHandler handler;
    Connections* connections = nullptr;
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(5);
};

// The same, with refused connections answered as `refusals` says.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, const Handler& handler,
                                   ServerOptions options, ConnectionExecutors executors,
                                   Connections& connections, Refusals refusals);

}  // namespace live::http
