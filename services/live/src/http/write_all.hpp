// Writing a whole buffer sequence to a connection's stream.
#pragma once

#include <cstddef>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>

namespace live::http {

// Writes every byte of `buffers`, a buffer sequence kept by value (it only
// refers to the bytes, which the caller keeps alive until this completes). A
// socket in non-blocking mode is written at once, from the calling coroutine:
// an event usually fits in the socket's send buffer, and then no asynchronous
// operation (and no completion to schedule and resume from) is needed.
// Whatever does not fit, and every write to other streams, goes through
// async_write.
template <class Stream, class Buffers>
boost::asio::awaitable<boost::system::error_code> write_all(Stream& stream, Buffers buffers) {
    namespace asio = boost::asio;
    boost::beast::buffers_suffix<Buffers> rest(buffers);
    if constexpr (requires { stream.non_blocking(); }) {
        if (stream.non_blocking()) {
            const std::size_t total = asio::buffer_size(buffers);
            boost::system::error_code ec;
            const std::size_t n = stream.write_some(buffers, ec);
            if (!ec && n == total) {
                co_return ec;
            }
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
                co_return ec;
            }
            rest.consume(ec ? 0 : n);
        }
    }
    auto [ec, n] = co_await asio::async_write(stream, rest, asio::as_tuple(asio::use_awaitable));
    std::ignore = n;
    co_return ec;
}

}  // namespace live::http
