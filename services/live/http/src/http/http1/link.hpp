// What the reader and the request loop of one HTTP/1.1 connection share, and
// the reader itself. All reads of the connection go through the reader, so
// no read ever has to be cancelled (Beast's test stream does not support
// per-operation cancellation): the connection ends by closing the stream,
// which fails the pending read.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/stream_control.hpp"
#include "http/wake_signal.hpp"

namespace live::http::http1 {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The request loop's wake-ups. It waits for one kind or another depending on
// what it does: for bytes while it reads a request, for a handover while its
// body is parked with the fan-out, for the client's departure throughout.
enum LoopWake : WakeSignal::Reasons {
    bytes_arrived = 1,  // the reader put bytes into the buffer
    peer_gone = 2,      // no more bytes: the client closed, or the stream broke or was closed
    handed_over = 4,    // the fan-out gave the parked body back (h1_parked_writer.hpp)
    finish_asked = 8,   // the server asks the connection to finish (Drain)
};

// The reader's wake-ups.
enum ReaderWake : WakeSignal::Reasons {
    room_made = 1,  // the request loop took bytes out of the buffer
    loop_over = 2,  // the request loop is over, or the stream was closed
};

struct Link {
    Link(const asio::any_io_executor& executor, beast::flat_buffer* buffer_)
        : buffer(buffer_), to_loop(executor), to_reader(executor) {}

    // Received bytes not yet parsed; bounded by its max_size().
    beast::flat_buffer* buffer;
    // The client closed its side or the connection broke: no more bytes.
    bool peer_closed = false;
    // The request loop is over: the reader only drains what still arrives.
    bool finished = false;
    // The request loop is parsing a request (it takes bytes out of the buffer).
    bool parsing = false;
    // Bytes the client sent were dropped (the buffer was full while a response
    // was written): nothing past what the buffer holds can be parsed in order.
    bool overflowed = false;
    // Set when the connection breaks on the kernel's write timeout.
    bool* write_timed_out = nullptr;
    WakeSignal to_loop;
    WakeSignal to_reader;

    // The reader has read its last byte.
    void reader_done() noexcept {
        peer_closed = true;
        to_loop.notify(peer_gone);
    }
    // The request loop is over.
    void loop_done() noexcept {
        finished = true;
        to_reader.notify(loop_over);
    }
    // The stream was closed under both coroutines (the deadline passed):
    // nothing more arrives, and every wait ends.
    void closed() noexcept {
        peer_closed = true;
        to_loop.notify(peer_gone);
        to_reader.notify(loop_over);
    }
};

// Reads at most `into.size()` bytes from the stream into `into`, waiting for
// them. A socket waits until it is readable and then reads without blocking.
// The link's buffer is never read into while a read waits: the request loop
// consumes from it meanwhile, which may move what it holds.
template <class Stream>
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_aside(
    Stream* stream, asio::mutable_buffer into) {
    if constexpr (WaitReadable<Stream>) {
        for (;;) {
            auto [wait_ec] = co_await stream->async_wait(asio::socket_base::wait_read,
                                                         asio::as_tuple(asio::use_awaitable));
            boost::system::error_code ec = wait_ec;
            std::size_t n = 0;
            if (!ec) {
                n = stream->read_some(into, ec);
            }
            if (ec != asio::error::would_block && ec != asio::error::try_again) {
                co_return std::pair{ec, n};
            }
        }
    } else {
        auto [ec, n] = co_await stream->async_read_some(into, asio::as_tuple(asio::use_awaitable));
        co_return std::pair{ec, n};
    }
}

// Reads whatever the client sends into the link's buffer until the client
// closes or the connection breaks. Bytes that arrive while a response is
// being written (a pipelined request) are kept. While the buffer is full and
// the request loop parses, reading pauses until it makes room (or refuses a
// request that cannot fit). While the buffer is full and a response is being
// written, reading goes on, since reading is the only way to learn that the
// client has left: what arrives is kept if the request loop has made room
// meanwhile, and dropped otherwise, after which nothing more is parsed (the
// buffered requests are answered, then the connection closes). Once the
// request loop is over, bytes are discarded until the client closes or the
// deadline closes the stream.
template <class Stream>
asio::awaitable<void> read_into(Stream* stream, Link* link) {
    constexpr std::size_t read_size = 1024;
    for (;;) {
        const std::size_t room = link->buffer->max_size() - link->buffer->size();
        const bool keeping = !link->finished && !link->overflowed;
        if (keeping && room == 0 && link->parsing) {
            const WakeSignal::Reasons woke = co_await link->to_reader.wait(room_made | loop_over);
            if (woke == 0 || link->peer_closed) {
                break;  // cancelled, or the stream was closed
            }
            continue;
        }
        std::array<char, read_size> arrived;
        const std::size_t limit = keeping && room > 0 ? std::min(room, read_size) : read_size;
        const auto [ec, n] = co_await read_aside(stream, asio::buffer(arrived.data(), limit));
        if (ec) {
            if (ec == asio::error::timed_out && link->write_timed_out != nullptr) {
                *link->write_timed_out = true;
            }
            break;
        }
        if (link->finished || n == 0) {
            continue;
        }
        // Room may have been made while the read waited.
        if (!link->overflowed && link->buffer->max_size() - link->buffer->size() >= n) {
            auto space = link->buffer->prepare(n);
            std::memcpy(space.data(), arrived.data(), n);
            link->buffer->commit(n);
        } else {
            link->overflowed = true;
        }
        link->to_loop.notify(bytes_arrived);
    }
    link->reader_done();
}

}  // namespace live::http::http1
