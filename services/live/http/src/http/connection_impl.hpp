// Definition of serve_connection, included only where it is instantiated.
#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/call_handler.hpp"
#include "http/connection.hpp"
#include "http/http1/request_loop.hpp"
#include "http/http2/connection.hpp"
#include "http/preface.hpp"
#include "http/stream_control.hpp"

namespace live::http {

namespace detail {

// Room for a whole request head plus what arrives behind it.
inline std::size_t read_buffer_limit(const ServerOptions& options) {
    return options.header_limit + 4096;
}

// clang-tidy 14 reads the coroutine frame's copies of its parameters as
// uses of `handler` after it is moved on.
// NOLINTBEGIN(bugprone-use-after-move)
template <class Stream>
boost::asio::awaitable<void> detect_and_serve(Stream* stream, boost::asio::steady_timer* deadline,
                                              DeadlineCloser<Stream>* closer,
                                              boost::beast::flat_buffer* buffer, Handler handler,
                                              ServerOptions options, Drain* drain) {
    namespace asio = boost::asio;
    Protocol protocol = Protocol::undecided;
    {
        // Asked to finish before the protocol is known: close at once.
        Drain::WakeScope wake(drain, [deadline] {
            deadline->expires_at(std::chrono::steady_clock::time_point::min());
        });
        while (protocol == Protocol::undecided) {
            std::size_t room = buffer->max_size() - buffer->size();
            auto [ec, n] =
                co_await stream->async_read_some(buffer->prepare(std::min<std::size_t>(room, 1024)),
                                                 asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
            buffer->commit(n);
            auto bytes = buffer->data();
            protocol = detect_protocol(
                std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
        }
    }
    if (protocol == Protocol::http2) {
        auto bytes = buffer->data();
        std::string received(static_cast<const char*>(bytes.data()), bytes.size());
        buffer->consume(buffer->size());
        buffer->shrink_to_fit();  // HTTP/2 reads without it from now on
        co_await http2::serve(stream, deadline, closer, std::move(received), std::move(handler),
                              options, drain);
    } else {
        co_await http1::serve(stream, deadline, closer, buffer, std::move(handler), options, drain);
    }
}
// NOLINTEND(bugprone-use-after-move)

}  // namespace detail

// clang-tidy 14 reads the coroutine frame's copies of its parameters as
// uses of `handler` after it is moved on.
// NOLINTBEGIN(bugprone-use-after-move)
template <class Stream>
boost::asio::awaitable<void> serve_connection(Stream stream, Handler handler, ServerOptions options,
                                              std::shared_ptr<Drain> drain) {
    namespace asio = boost::asio;
    if (!drain) {
        drain = std::make_shared<Drain>();
    }
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor);
    deadline.expires_after(options.request_timeout);
    boost::beast::flat_buffer buffer(detail::read_buffer_limit(options));

    std::exception_ptr failure;
    {
        DeadlineCloser closer(&stream, &deadline);
        // Aborted (a stop out of time): the deadline passes now.
        const Drain::AbortScope abort(drain.get(), [&deadline] {
            deadline.expires_at(std::chrono::steady_clock::time_point::min());
        });
        try {
            co_await detail::detect_and_serve(&stream, &deadline, &closer, &buffer,
                                              std::move(handler), options, drain.get());
        } catch (...) {
            failure = std::current_exception();
        }
    }
    log_unexpected(failure, "connection failed");
    close_stream(stream);
    if (drain->write_timed_out() && options.observer != nullptr) {
        options.observer->write_timed_out();
    }
}
// NOLINTEND(bugprone-use-after-move)

}  // namespace live::http
