// Closing a connection's stream and the request deadline that closes it,
// for any stream type the connection code is instantiated with (a TCP socket,
// an in-memory test stream).
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>

namespace live::http {

// A socket that can wait until it has something to read, then read it
// without waiting: its reader needs no receive array in its frame.
template <class Stream>
concept WaitReadable = requires(Stream& stream, boost::asio::mutable_buffer buffer,
                                boost::system::error_code& ec) {
    stream.async_wait(boost::asio::socket_base::wait_read, boost::asio::use_awaitable);
    { stream.read_some(buffer, ec) } -> std::convertible_to<std::size_t>;
};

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
// Watches the deadline for as long as it lives: each move of the expiry ends
// the pending wait, which then waits again for the new expiry; a passed
// expiry closes the stream. A pending timer wait is all it costs, with no
// coroutine of its own. The stream and the timer must outlive it.
//
// Closing fails the operations pending on the stream, but not a wait of the
// protocol code on anything else (a coroutine waiting for another to make
// room, say): `on_expiry` wakes those, right after the close.
template <class Stream>
class DeadlineCloser {
  public:
    DeadlineCloser(Stream* stream, boost::asio::steady_timer* deadline)
        : watch_(std::make_shared<Watch>(Watch{stream, deadline, false, {}})) {
        wait(watch_);
    }

    // Called once the deadline has closed the stream, for as long as it is
    // set; replaced by the next call, none after on_expiry(nullptr).
    void on_expiry(const std::function<void()>& closed) { watch_->closed = closed; }

    ~DeadlineCloser() {
        // The wait still pending completes later, on the loop, and finds
        // the watch over: it touches neither the stream nor the timer.
        watch_->over = true;
        watch_->deadline->cancel();
    }
    DeadlineCloser(const DeadlineCloser&) = delete;
    DeadlineCloser& operator=(const DeadlineCloser&) = delete;

  private:
    struct Watch {
        Stream* stream;
        boost::asio::steady_timer* deadline;
        bool over;
        std::function<void()> closed;
    };

    static void wait(const std::shared_ptr<Watch>& watch) {
        watch->deadline->async_wait([watch](const boost::system::error_code&) {
            if (watch->over) {
                return;
            }
            // A wait also ends when the expiry is moved; only a passed
            // expiry counts.
            if (watch->deadline->expiry() <= std::chrono::steady_clock::now()) {
                close_stream(*watch->stream);
                if (watch->closed) {
                    watch->closed();
                }
                return;
            }
            wait(watch);
        });
    }

    std::shared_ptr<Watch> watch_;
};

}  // namespace live::http
