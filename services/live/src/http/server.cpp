#include "http/server.hpp"

#include <string>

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

// Serves one accepted connection while it is counted in.
asio::awaitable<void> serve_counted(tcp::socket socket, Handler handler, ServerOptions options,
                                    Connections::Registration registration) {
    co_await serve_connection(std::move(socket), std::move(handler), options, registration.drain());
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor& acceptor, const Handler& handler, ServerOptions options,
                            ConnectionExecutors executors, Connections& connections) {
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
            asio::co_spawn(
                connection,
                serve_counted(std::move(socket), handler, options, connections.add(connection)),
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
