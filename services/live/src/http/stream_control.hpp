// Closing a connection's stream and the request deadline that closes it,
// for any stream type the connection code is instantiated with (a TCP socket,
// an in-memory test stream).
#pragma once

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>

namespace live::http {

// Ends the stream: a socket first sends its FIN, then every pending operation
// on it completes with an error.
template <class Stream>
void close_stream(Stream& stream) noexcept {
    boost::system::error_code ec;
    if constexpr (requires { stream.shutdown(Stream::shutdown_send, ec); }) {
        stream.shutdown(Stream::shutdown_send, ec);
        stream.close(ec);
    } else {
        boost::beast::close_socket(boost::beast::get_lowest_layer(stream));
    }
}

// Sends a socket's FIN and keeps it open for reading; closes any other stream.
template <class Stream>
void half_close_stream(Stream& stream) noexcept {
    boost::system::error_code ec;
    if constexpr (requires { stream.shutdown(Stream::shutdown_send, ec); }) {
        stream.shutdown(Stream::shutdown_send, ec);
    } else {
        boost::beast::close_socket(boost::beast::get_lowest_layer(stream));
    }
}

// The connection's deadline: the protocol code moves its expiry (forward when
// it waits for a request, to never once it has one); when the expiry passes,
// the stream is closed, which makes every pending read and write fail and so
// ends the connection. Closing works on every stream type, where per-operation
// cancellation does not (Beast's test stream ignores it).
//
// Runs until the deadline passes or it is cancelled.
template <class Stream>
boost::asio::awaitable<void> close_at_deadline(Stream* stream,
                                               boost::asio::steady_timer* deadline) {
    namespace asio = boost::asio;
    for (;;) {
        co_await deadline->async_wait(asio::as_tuple(asio::use_awaitable));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            co_return;
        }
        // A wait also ends when the expiry is moved; only a passed expiry counts.
        if (deadline->expiry() <= std::chrono::steady_clock::now()) {
            close_stream(*stream);
            co_return;
        }
    }
}

}  // namespace live::http
