// The server's side of an in-memory connection whose client stops reading:
// a stream over Beast's test stream that passes the server's writes on until
// a budget of bytes is used up, then holds the next write, as a write to a
// socket waits once the peer reads nothing and the kernel's buffers are full.
// A held write completes only with an error: when the client leaves (as the
// reset of a peer that closed with unread bytes), when the stream is closed,
// or when the operation is cancelled (a socket's writes can be).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>

namespace fuzz {

// What the stream and the harness share; the harness keeps it after the
// stream is gone.
struct WriteHold {
    explicit WriteHold(std::size_t budget_) : budget(budget_) {}

    // Bytes the client still takes.
    std::size_t budget;
    // A write is held now.
    bool holding = false;
    // A write was held at some point.
    bool ever_held = false;
    // Bytes the server read while a write was held.
    std::size_t read_while_held = 0;
    // The client has left: every write fails from now on.
    bool client_gone = false;
    // The held write's wait, while there is one.
    boost::asio::steady_timer* wait = nullptr;

    void client_left() noexcept {
        client_gone = true;
        if (wait != nullptr) {
            wait->cancel();
        }
    }
};

class HeldWriteStream {
  public:
    using executor_type = boost::beast::test::stream::executor_type;

    HeldWriteStream(boost::beast::test::stream next, std::shared_ptr<WriteHold> hold)
        : next_(std::move(next)), wait_(next_.get_executor()), hold_(std::move(hold)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{this, buffers}, token, next_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            WriteOp<ConstBuffers>{this, buffers}, token, next_);
    }

    // How Beast (and the server, through it) closes a stream that is not a
    // socket: the pending read and a held write fail, and so does every
    // operation after.
    friend void beast_close_socket(HeldWriteStream& stream) noexcept {
        stream.closed_ = true;
        boost::beast::close_socket(stream.next_);
        stream.wait_.cancel();
    }

  private:
    template <class MutableBuffers>
    struct ReadOp {
        HeldWriteStream* stream;
        MutableBuffers buffers;
        enum class Step { start, reading, failing } step = Step::start;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            switch (step) {
                case Step::start:
                    if (stream->closed_) {
                        step = Step::failing;
                        boost::asio::post(stream->get_executor(), std::move(self));
                        return;
                    }
                    step = Step::reading;
                    stream->next_.async_read_some(buffers, std::move(self));
                    return;
                case Step::reading:
                    if (stream->hold_->holding) {
                        stream->hold_->read_while_held += n;
                    }
                    self.complete(ec, n);
                    return;
                case Step::failing:
                    self.complete(boost::asio::error::bad_descriptor, 0);
                    return;
            }
        }
    };

    template <class ConstBuffers>
    struct WriteOp {
        HeldWriteStream* stream;
        ConstBuffers buffers;
        enum class Step { start, writing, held, failing } step = Step::start;
        boost::system::error_code failure{};

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            WriteHold& hold = *stream->hold_;
            switch (step) {
                case Step::start:
                    if (stream->closed_ || hold.client_gone) {
                        // Completed from the loop, never inside the initiation.
                        failure = stream->closed_ ? boost::asio::error::bad_descriptor
                                                  : boost::asio::error::connection_reset;
                        step = Step::failing;
                        boost::asio::post(stream->get_executor(), std::move(self));
                        return;
                    }
                    if (hold.budget == 0) {
                        step = Step::held;
                        hold.holding = true;
                        hold.ever_held = true;
                        hold.wait = &stream->wait_;
                        stream->wait_.expires_at(std::chrono::steady_clock::time_point::max());
                        stream->wait_.async_wait(std::move(self));
                        return;
                    }
                    step = Step::writing;
                    stream->next_.async_write_some(
                        boost::beast::buffers_prefix(hold.budget, buffers), std::move(self));
                    return;
                case Step::writing:
                    hold.budget -= n;
                    self.complete(ec, n);
                    return;
                case Step::held:
                    hold.holding = false;
                    hold.wait = nullptr;
                    // The wait ends only by a cancel: the stream closed, the
                    // client left, or the operation itself was cancelled.
                    self.complete(hold.client_gone && !stream->closed_
                                      ? boost::asio::error::connection_reset
                                      : boost::asio::error::operation_aborted,
                                  0);
                    return;
                case Step::failing:
                    self.complete(failure, 0);
                    return;
            }
        }
    };

    boost::beast::test::stream next_;
    boost::asio::steady_timer wait_;
    std::shared_ptr<WriteHold> hold_;
    bool closed_ = false;
};

}  // namespace fuzz
