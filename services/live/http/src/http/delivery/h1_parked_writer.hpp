// An HTTP/1.1 response body parked with its loop's fan-out (loop_fanout.hpp
// states the rules): while it waits, the fan-out's turn writes each new chunk
// straight to the socket without waiting. When the socket does not take a
// chunk whole, the body ends, a write fails or the body fails, the writer
// leaves the fan-out and hands over to the response's coroutine, which goes
// on from where it stopped.
#pragma once

#include <concepts>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "http/body_stream.hpp"
#include "http/delivery/loop_fanout.hpp"
#include "http/http1/chunk_bytes.hpp"
#include "http/http1/link.hpp"
#include "http/write_all.hpp"

namespace live::http::http1 {

// A stream the fan-out can write from its loop: a socket in non-blocking mode.
template <class Stream>
concept Parkable = requires(Stream& stream, std::array<asio::const_buffer, 3> buffers,
                            boost::system::error_code& ec) {
    { stream.non_blocking() } -> std::convertible_to<bool>;
    { stream.write_some(buffers, ec) } -> std::convertible_to<std::size_t>;
};

// What the fan-out handed back.
struct Handover {
    enum class Kind {
        socket_full,   // `unwritten` holds the chunk, of which `written` bytes went out
        body_end,      // the body ended: its last chunk goes out next
        write_failed,  // the client is gone
        peer_gone,     // the client left while the body was parked
        cancelled,     // the coroutine's wait was cancelled
    };
    Handover() = default;
    explicit Handover(Kind kind_) : kind(kind_) {}
    Handover(std::unique_ptr<ChunkBytes> unwritten_, std::size_t written_)
        : kind(Kind::socket_full), unwritten(std::move(unwritten_)), written(written_) {}

    Kind kind = Kind::cancelled;
    std::unique_ptr<ChunkBytes> unwritten;
    std::size_t written = 0;
};

template <class Stream>
class ParkedWriter final : public LoopFanout::Parked {
  public:
    ParkedWriter(Stream* stream, BodyStream* body, bool chunked, LoopFanout* fanout, Link* link,
                 WriteWatch watch)
        : stream_(stream),
          body_(body),
          chunked_(chunked),
          fanout_(fanout),
          link_(link),
          watch_(watch) {}

    // In the fan-out's turn: writes what the body has now.
    void ready() override {
        for (;;) {
            std::optional<Next<Chunk>> next = body_->poll();
            if (!next) {
                return;  // nothing now: stays parked
            }
            if (std::holds_alternative<BodyEnd>(*next)) {
                hand_over(Handover(Handover::Kind::body_end));
                return;
            }
            if (std::holds_alternative<ClientGone>(*next)) {
                hand_over(Handover(Handover::Kind::write_failed));
                return;
            }
            Chunk& chunk = std::get<Chunk>(*next);
            if (!chunk || chunk->empty()) {
                continue;
            }
            ChunkBytes bytes(std::move(chunk), chunked_);
            boost::system::error_code ec = asio::error::would_block;
            std::size_t n = 0;
            if constexpr (Parkable<Stream>) {
                n = stream_->write_some(bytes.buffers(), ec);
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again ||
                (!ec && n < bytes.size())) {
                // The socket is full: the coroutine writes the rest, waiting.
                hand_over(Handover(std::make_unique<ChunkBytes>(std::move(bytes)), ec ? 0 : n));
                return;
            }
            if (ec) {
                watch_.failed(ec);
                hand_over(Handover(Handover::Kind::write_failed));
                return;
            }
            fanout_->written(*this);
        }
    }

    void failed(std::exception_ptr failure) noexcept override {
        failure_ = std::move(failure);
        link_->to_loop.notify(handed_over);
    }

    // From the coroutine, whose body has nothing to write now: parks it until
    // the fan-out hands it back or the client leaves. Rethrows a failure of
    // the body.
    asio::awaitable<Handover> park(LoopFanout::Clock::time_point last_written) {
        link_->to_loop.take(handed_over);  // a handover is for the wait it follows
        fanout_->park(*this, last_written);
        const WakeSignal::Reasons woke = co_await link_->to_loop.wait(handed_over | peer_gone);
        LoopFanout::unpark(*this);
        if (failure_) {
            std::rethrow_exception(std::exchange(failure_, nullptr));
        }
        if ((woke & handed_over) != 0) {
            co_return std::exchange(handover_, Handover{});
        }
        co_return Handover((woke & peer_gone) != 0 ? Handover::Kind::peer_gone
                                                   : Handover::Kind::cancelled);
    }

  private:
    void hand_over(Handover handover) noexcept {
        handover_ = std::move(handover);
        LoopFanout::unpark(*this);
        link_->to_loop.notify(handed_over);
    }

    Stream* stream_;
    BodyStream* body_;
    bool chunked_;
    LoopFanout* fanout_;
    Link* link_;
    WriteWatch watch_;
    Handover handover_;
    std::exception_ptr failure_;
};

// The fan-out that can write this stream's body from its loop, or null: a
// socket in non-blocking mode whose body is fed by a shared source.
template <class Stream>
std::shared_ptr<LoopFanout> parking_fanout(Stream* stream, BodyStream& body) {
    if constexpr (Parkable<Stream>) {
        if (stream->non_blocking()) {
            return body.fanout();
        }
    }
    return nullptr;
}

}  // namespace live::http::http1
