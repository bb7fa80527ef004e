// Writing a whole buffer sequence to a connection's stream, and giving up on
// a client that takes nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>

namespace live::http {

// While a write waits for the client, the connection's deadline (the timer
// that closes its stream once it passes) is `timeout` after the last byte
// the client took; once the write is done, the deadline is what it was
// before. A null deadline watches nothing. A write cut short by the deadline,
// or failed by the kernel's TCP_USER_TIMEOUT, sets `*timed_out` (when given).
class WriteWatch {
  public:
    WriteWatch() = default;
    WriteWatch(boost::asio::steady_timer* deadline, std::chrono::steady_clock::duration timeout,
               bool* timed_out = nullptr)
        : deadline_(deadline), timeout_(timeout), timed_out_(timed_out) {}

    // The client took bytes, or the write begins to wait.
    void progress() {
        if (deadline_ != nullptr) {
            if (!saved_) {
                saved_ = deadline_->expiry();
            }
            deadline_->expires_after(timeout_);
        }
    }
    // The write is over, with `ec`: the deadline goes back to what it was.
    void done(const boost::system::error_code& ec = {}) {
        if (deadline_ != nullptr && saved_) {
            if (ec && deadline_->expiry() <= std::chrono::steady_clock::now() &&
                timed_out_ != nullptr) {
                *timed_out_ = true;
            }
            failed(ec);
            deadline_->expires_at(*saved_);
            saved_.reset();
        }
    }

    // A write failed with `ec`, which may be the kernel's write timeout.
    void failed(const boost::system::error_code& ec) const {
        if (ec == boost::asio::error::timed_out && timed_out_ != nullptr) {
            *timed_out_ = true;
        }
    }

  private:
    boost::asio::steady_timer* deadline_ = nullptr;
    std::chrono::steady_clock::duration timeout_{};
    bool* timed_out_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> saved_;
};

// Writes every byte of `buffers`, a buffer sequence kept by value (it only
// refers to the bytes, which the caller keeps alive until this completes). A
// socket in non-blocking mode is written at once, from the calling coroutine:
// an event usually fits in the socket's send buffer, and then no asynchronous
// operation (and no completion to schedule and resume from) is needed, nor
// any timer. Whatever does not fit, and every write to other streams, is
// written asynchronously under `watch`: a client that takes nothing for its
// timeout has its stream closed, and the write fails.
template <class Stream, class Buffers>
boost::asio::awaitable<boost::system::error_code> write_all(Stream& stream, Buffers buffers,
                                                            WriteWatch watch = {}) {
    namespace asio = boost::asio;
    boost::beast::buffers_suffix<Buffers> rest(buffers);
    std::size_t left = asio::buffer_size(buffers);
    if constexpr (requires { stream.non_blocking(); }) {
        if (stream.non_blocking()) {
            boost::system::error_code ec;
            const std::size_t n = stream.write_some(buffers, ec);
            if (!ec && n == left) {
                co_return ec;
            }
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
                watch.failed(ec);
                co_return ec;
            }
            rest.consume(ec ? 0 : n);
            left -= ec ? 0 : n;
        }
    }
    boost::system::error_code ec;
    while (left > 0 && !ec) {
        watch.progress();
        std::size_t n = 0;
        std::tie(ec, n) =
            co_await stream.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
        rest.consume(n);
        left -= n;
    }
    watch.done(ec);
    co_return ec;
}

}  // namespace live::http
