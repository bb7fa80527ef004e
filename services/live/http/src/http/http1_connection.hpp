// HTTP/1.1 on one connection (Beast): persistent connections, pipelined
// requests answered in order, complete bodies with a content-length, streamed
// bodies with the chunked transfer coding, one HTTP chunk per body chunk.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional/optional.hpp>

#include "http/call_handler.hpp"
#include "http/connections.hpp"
#include "http/delivery/loop_fanout.hpp"
#include "http/handler.hpp"
#include "http/options.hpp"
#include "http/stream_control.hpp"
#include "http/wire_fields.hpp"
#include "http/write_all.hpp"

namespace live::http::http1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The request target in origin form: an absolute-form target
// ("http://host:port/path?query", which a server must accept, RFC 9112
// 3.2.2) becomes its path and query; any other target is kept as it is.
inline std::string origin_form(std::string_view target) {
    const std::size_t scheme_end = target.find("://");
    if (target.empty() || target.front() == '/' || scheme_end == std::string_view::npos ||
        scheme_end == 0 || !std::isalpha(static_cast<unsigned char>(target.front()))) {
        return std::string(target);
    }
    for (char c : target.substr(0, scheme_end)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return std::string(target);
        }
    }
    const std::string_view rest = target.substr(scheme_end + 3);
    const std::size_t path = rest.find_first_of("/?");
    if (path == std::string_view::npos) {
        return "/";
    }
    return rest[path] == '/' ? std::string(rest.substr(path))
                             : "/" + std::string(rest.substr(path));
}

// Parses a request straight into a Request, keeping the header fields in the
// order they were received. The body is framed and counted against the
// limit, then dropped: no route takes one, and nothing is stored.
//
// A request is refused (400) when its framing could be read two ways: a
// Transfer-Encoding that the parser does not itself frame as chunked (the
// last coding not chunked, chunked twice, a coding with parameters), whose
// body would otherwise be read as the next request (RFC 9112 6.3), and an
// HTTP/1.1 request without exactly one Host field (RFC 9112 3.2).
class RequestParser final : public bhttp::basic_parser<true> {
  public:
    Request take_request() { return std::move(request_); }
    [[nodiscard]] bool head_request() const noexcept { return method_ == bhttp::verb::head; }
    [[nodiscard]] unsigned version() const noexcept { return version_; }

  private:
    using error_code = boost::system::error_code;
    using string_view = beast::string_view;

    void on_request_impl(bhttp::verb method, string_view method_string, string_view target,
                         int version, error_code&) override {
        method_ = method;
        version_ = version >= 11 ? 11 : 10;
        request_.method.assign(method_string.data(), method_string.size());
        request_.target = origin_form(std::string_view(target.data(), target.size()));
    }
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(bhttp::field field, string_view name, string_view value,
                       error_code&) override {
        if (field == bhttp::field::transfer_encoding) {
            transfer_encoding_ = true;
        } else if (field == bhttp::field::host) {
            ++hosts_;
        }
        request_.headers.add(std::string_view(name.data(), name.size()),
                             std::string_view(value.data(), value.size()));
    }
    void on_header_impl(error_code& ec) override {
        if (transfer_encoding_ && !chunked()) {
            ec = bhttp::error::bad_transfer_encoding;
        } else if (hosts_ > 1 || (hosts_ == 0 && version_ >= 11)) {
            ec = bhttp::error::bad_field;
        }
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    Request request_;
    bhttp::verb method_ = bhttp::verb::unknown;
    unsigned version_ = 11;
    bool transfer_encoding_ = false;
    unsigned hosts_ = 0;
};

// The answer to a request that could not be read, or 0 for none (the client
// closed or the connection broke).
inline unsigned rejection_status(const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        return 431;
    }
    if (ec == bhttp::error::body_limit) {
        return 413;
    }
    bool parse_error = ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
    if (parse_error && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        return 400;
    }
    return 0;
}

template <class Body>
void fill_head(bhttp::response<Body>& head, unsigned status, unsigned version,
               const std::vector<Field>& fields) {
    head.result(status);
    head.version(version);
    for (const Field& f : fields) {
        head.insert(f.name, f.value);
    }
}

// Answers a request that could not be read, then the connection closes.
template <class Stream>
asio::awaitable<void> write_rejection(Stream* stream, unsigned status, WriteWatch watch) {
    bhttp::response<bhttp::empty_body> head;
    fill_head(head, status, 11, wire_fields(Headers{}, std::chrono::system_clock::now()));
    head.content_length(0);
    head.keep_alive(false);
    watch.progress();
    auto [ec, n] = co_await bhttp::async_write(*stream, head, asio::as_tuple(asio::use_awaitable));
    watch.done(ec);
}

// What the reader and the request loop of one connection share. All reads of
// the connection go through the reader, so no read ever has to be cancelled
// (Beast's test stream does not support per-operation cancellation): the
// connection ends by closing the stream, which fails the pending read.
struct Link {
    Link(const asio::any_io_executor& executor, beast::flat_buffer* buffer_)
        : buffer(buffer_), data_arrived(executor), room_made(executor), peer_gone(executor) {
        peer_gone.expires_at(std::chrono::steady_clock::time_point::max());
    }

    // Received bytes not yet parsed; bounded by its max_size().
    beast::flat_buffer* buffer;
    // The client closed its side or the connection broke: no more bytes.
    bool peer_closed = false;
    // The request loop is over; the reader stops.
    bool finished = false;
    // Wakes the request loop when bytes arrive or the peer closes.
    asio::steady_timer data_arrived;
    // Wakes the reader when the request loop made room in the buffer.
    asio::steady_timer room_made;
    // Set when the connection breaks on the kernel's write timeout.
    bool* write_timed_out = nullptr;
    // Completes (cancelled) when the peer closes: ends a streaming body.
    asio::steady_timer peer_gone;

    // The stream was closed under both coroutines (the deadline passed):
    // nothing more arrives, and every wait ends.
    void closed() {
        peer_closed = true;
        data_arrived.cancel();
        room_made.cancel();
        peer_gone.cancel();
    }
};

// Reads at most `limit` bytes from the stream into `buffer` (appended),
// waiting for them. A socket waits until it is readable and then reads
// straight into the buffer, which nothing else touches meanwhile; any other
// stream reads into a small array first, since the request loop consumes
// from the buffer while the read is pending.
template <class Stream>
asio::awaitable<boost::system::error_code> read_some_into(Stream* stream,
                                                          beast::flat_buffer* buffer,
                                                          std::size_t limit) {
    if constexpr (WaitReadable<Stream>) {
        for (;;) {
            auto [wait_ec] = co_await stream->async_wait(asio::socket_base::wait_read,
                                                         asio::as_tuple(asio::use_awaitable));
            boost::system::error_code ec = wait_ec;
            if (!ec) {
                const std::size_t n = stream->read_some(buffer->prepare(limit), ec);
                buffer->commit(n);
            }
            if (ec != asio::error::would_block && ec != asio::error::try_again) {
                co_return ec;
            }
        }
    } else {
        std::array<char, 1024> chunk;
        auto [ec, n] = co_await stream->async_read_some(
            asio::buffer(chunk.data(), std::min(limit, chunk.size())),
            asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            auto space = buffer->prepare(n);
            std::memcpy(space.data(), chunk.data(), n);
            buffer->commit(n);
        }
        co_return ec;
    }
}

// Reads whatever the client sends into the link's buffer until the client
// closes or the connection breaks. Bytes that arrive while a response is
// being written (a pipelined request) are kept; while the buffer is full,
// reading pauses. Once the request loop is over, bytes are discarded until
// the client closes or the deadline closes the stream.
template <class Stream>
asio::awaitable<void> read_into(Stream* stream, Link* link) {
    constexpr std::size_t read_size = 1024;
    for (;;) {
        if (link->finished) {
            link->buffer->clear();
            if (co_await read_some_into(stream, link->buffer, read_size)) {
                break;
            }
            continue;
        }
        std::size_t room = link->buffer->max_size() - link->buffer->size();
        if (room == 0) {
            // The request loop makes room: it parses what is buffered, or
            // refuses a request that cannot fit (read_request).
            link->room_made.expires_at(std::chrono::steady_clock::time_point::max());
            co_await link->room_made.async_wait(asio::as_tuple(asio::use_awaitable));
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none || link->peer_closed) {
                break;
            }
            continue;
        }
        const boost::system::error_code ec =
            co_await read_some_into(stream, link->buffer, std::min(room, read_size));
        if (ec) {
            if (ec == asio::error::timed_out && link->write_timed_out != nullptr) {
                *link->write_timed_out = true;
            }
            break;
        }
        link->data_arrived.cancel();
    }
    link->peer_closed = true;
    link->data_arrived.cancel();
    link->peer_gone.cancel();
}

// Parses one request from the link's buffer, waiting for more bytes as needed.
// A connection asked to finish reads no new request: end_of_stream.
template <class Parser>
asio::awaitable<boost::system::error_code> read_request(Link* link, Parser* parser,
                                                        const Drain* drain) {
    for (;;) {
        if (drain->requested() && !parser->got_some()) {
            co_return bhttp::error::end_of_stream;
        }
        boost::system::error_code ec;
        if (link->buffer->size() > 0) {
            std::size_t used = parser->put(link->buffer->data(), ec);
            link->buffer->consume(used);
            link->room_made.cancel();
            if (!ec && parser->is_done()) {
                co_return ec;
            }
            if (ec && ec != bhttp::error::need_more) {
                co_return ec;
            }
            if (used > 0) {
                continue;  // the parser may take more of what is buffered
            }
            if (link->buffer->size() == link->buffer->max_size()) {
                // A line the parser must see whole (a chunk-size line with
                // its extensions, a trailer field) or a head longer than the
                // buffer: it can never arrive, so the request is refused.
                co_return parser->is_header_done() ? bhttp::error::bad_chunk
                                                   : bhttp::error::buffer_overflow;
            }
        }
        if (link->peer_closed) {
            if (!parser->got_some()) {
                co_return bhttp::error::end_of_stream;
            }
            parser->put_eof(ec);
            co_return ec ? ec : bhttp::make_error_code(bhttp::error::partial_message);
        }
        link->data_arrived.expires_at(std::chrono::steady_clock::time_point::max());
        co_await link->data_arrived.async_wait(asio::as_tuple(asio::use_awaitable));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            co_return asio::error::operation_aborted;
        }
    }
}

// A request read whole, or why none was.
struct NextRequest {
    boost::system::error_code ec;
    Request request;
    bool keep_alive = false;
    bool head_request = false;
    unsigned version = 11;
};

// Reads the next request. A coroutine of its own, so that the parser is gone
// while the response streams.
inline asio::awaitable<NextRequest> read_next_request(Link* link, const ServerOptions& options,
                                                      const Drain* drain) {
    RequestParser parser;
    parser.eager(true);
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.header_limit, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(options.body_limit);
    NextRequest next;
    next.ec = co_await read_request(link, &parser, drain);
    if (!next.ec) {
        next.request = parser.take_request();
        next.keep_alive = parser.keep_alive();
        next.head_request = parser.head_request();
        next.version = parser.version();
    }
    co_return next;
}

// Writes the chunk-size line of a chunk of `size` bytes (hex digits, CRLF)
// into `line`; returns its length. Done for every connection and event, so
// by hand rather than through printf.
inline std::size_t chunk_size_line(std::size_t size, std::array<char, 20>& line) {
    static constexpr char digits[] = "0123456789abcdef";
    std::array<char, 16> reversed{};
    std::size_t count = 0;
    do {
        reversed[count++] = digits[size & 0xf];
        size >>= 4;
    } while (size != 0);
    for (std::size_t i = 0; i < count; ++i) {
        line[i] = reversed[count - 1 - i];
    }
    line[count] = '\r';
    line[count + 1] = '\n';
    return count + 2;
}

// One chunk on the wire: the chunk-size line, the bytes, the line end (or the
// bytes alone when the body is not chunked).
class ChunkBytes {
  public:
    ChunkBytes(Chunk chunk, bool chunked) : chunk_(std::move(chunk)) {
        if (chunked) {
            size_length_ = chunk_size_line(chunk_->size(), size_line_);
            end_length_ = 2;
        }
    }
    ChunkBytes(ChunkBytes&&) noexcept = default;
    ChunkBytes& operator=(ChunkBytes&&) noexcept = default;

    [[nodiscard]] std::array<asio::const_buffer, 3> buffers() const {
        return {asio::buffer(size_line_.data(), size_length_), asio::buffer(*chunk_),
                asio::buffer("\r\n", end_length_)};
    }
    [[nodiscard]] std::size_t size() const { return size_length_ + chunk_->size() + end_length_; }

  private:
    Chunk chunk_;
    std::array<char, 20> size_line_{};
    std::size_t size_length_ = 0;
    std::size_t end_length_ = 0;
};

// A stream the fan-out can write from its loop: a socket in non-blocking mode.
template <class Stream>
concept Parkable = requires(Stream& stream, std::array<asio::const_buffer, 3> buffers,
                            boost::system::error_code& ec) {
    { stream.non_blocking() } -> std::convertible_to<bool>;
    { stream.write_some(buffers, ec) } -> std::convertible_to<std::size_t>;
};

// A response body parked with its loop's fan-out while it has nothing to
// write: the fan-out calls ready(), which writes what the body has now,
// straight to the socket without waiting. When the socket does not take it
// all, or the body ends, the writer leaves the fan-out and wakes the
// response's coroutine, which goes on from where it stopped.
template <class Stream>
class ParkedWriter final : public LoopFanout::Parked {
  public:
    // `wake`: the timer the parked coroutine waits on, cancelled both by
    // ready() handing over and by the reader when the client leaves.
    ParkedWriter(Stream* stream, BodyStream* body, bool chunked, LoopFanout* fanout,
                 asio::steady_timer* wake, WriteWatch watch)
        : stream_(stream),
          body_(body),
          chunked_(chunked),
          fanout_(fanout),
          wake_(wake),
          watch_(watch) {}

    void ready() noexcept override {
        while (!outcome_) {
            std::optional<Next<Chunk>> next = body_->poll();
            if (!next) {
                return;  // nothing now: stays parked
            }
            if (!std::holds_alternative<Chunk>(*next)) {
                stop(std::move(*next));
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
                unwritten_ = std::make_unique<ChunkBytes>(std::move(bytes));
                written_ = ec ? 0 : n;
                stop(Next<Chunk>(Chunk()));
                return;
            }
            if (ec) {
                watch_.failed(ec);
                stop(Next<Chunk>(ClientGone{}));
                return;
            }
            fanout_->written(*this);
        }
    }

    // Parks until ready() hands over: a chunk the socket did not take whole
    // (then unwritten() is set), the end, or a departure. Nothing when the
    // wait was cancelled (the client left).
    asio::awaitable<std::optional<Next<Chunk>>> park(LoopFanout::Clock::time_point last_written) {
        outcome_.reset();
        fanout_->park(*this, last_written);
        wake_->expires_at(asio::steady_timer::time_point::max());
        co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
        LoopFanout::unpark(*this);
        co_return std::exchange(outcome_, std::nullopt);
    }

    // What the socket did not take of the last chunk, and how much of it it did.
    std::unique_ptr<ChunkBytes> take_unwritten(std::size_t& written) {
        written = written_;
        return std::move(unwritten_);
    }

  private:
    void stop(Next<Chunk> outcome) {
        outcome_ = std::move(outcome);
        LoopFanout::unpark(*this);
        wake_->cancel();
    }

    Stream* stream_;
    BodyStream* body_;
    bool chunked_;
    LoopFanout* fanout_;
    asio::steady_timer* wake_;
    std::optional<Next<Chunk>> outcome_;
    std::unique_ptr<ChunkBytes> unwritten_;
    std::size_t written_ = 0;
    WriteWatch watch_;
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

// Sends the body's chunks until it ends; true when the whole body went out.
// False when the client left or a write failed; throws when the body fails.
// A body with a fan-out is parked with it whenever it has nothing to write;
// it then waits on the link's peer_gone timer, which the reader cancels
// when the client leaves, so that nothing else has to watch for it.
template <class Stream>
asio::awaitable<bool> send_chunks(Stream* stream, Link* link, std::unique_ptr<BodyStream> body,
                                  bool chunked, std::shared_ptr<LoopFanout> fanout,
                                  WriteWatch watch) {
    std::optional<ParkedWriter<Stream>> parked;
    if (fanout) {
        parked.emplace(stream, body.get(), chunked, fanout.get(), &link->peer_gone, watch);
    }
    LoopFanout::Clock::time_point last_written = LoopFanout::Clock::now();
    for (;;) {
        if (fanout && link->peer_closed) {
            co_return false;  // the client left while this stream was writing
        }
        Next<Chunk> next;
        std::optional<Next<Chunk>> now = fanout ? body->poll() : std::nullopt;
        if (now) {
            next = std::move(*now);
        } else if (fanout) {
            std::optional<Next<Chunk>> handed = co_await parked->park(last_written);
            if (!handed) {
                co_return false;  // cancelled: the client left
            }
            std::size_t written = 0;
            if (std::unique_ptr<ChunkBytes> rest = parked->take_unwritten(written)) {
                boost::beast::buffers_suffix<std::array<asio::const_buffer, 3>> left(
                    rest->buffers());
                left.consume(written);
                if (co_await write_all(*stream, left, watch)) {
                    co_return false;
                }
                last_written = LoopFanout::Clock::now();
                continue;
            }
            next = std::move(*handed);
        } else {
            next = co_await body->next();
        }
        if (std::holds_alternative<ClientGone>(next)) {
            co_return false;
        }
        if (std::holds_alternative<BodyEnd>(next)) {
            break;
        }
        const Chunk& chunk = std::get<Chunk>(next);
        if (!chunk || chunk->empty()) {
            continue;  // an empty HTTP chunk would end the body
        }
        boost::system::error_code ec;
        if (chunked) {
            ec = co_await write_all(*stream, bhttp::make_chunk(asio::buffer(*chunk)), watch);
        } else {
            ec = co_await write_all(*stream, asio::buffer(*chunk), watch);
        }
        if (ec) {
            co_return false;
        }
        last_written = LoopFanout::Clock::now();
    }
    parked.reset();
    body.reset();
    if (chunked) {
        co_return !co_await write_all(*stream, bhttp::make_chunk_last(), watch);
    }
    co_return true;
}

// Writes a response whose body is complete; true when the connection may
// carry the next request.
template <class Stream>
asio::awaitable<bool> write_whole_response(Stream* stream, Response response, bool head_request,
                                           unsigned version, bool keep_alive, WriteWatch watch) {
    bhttp::response<bhttp::string_body> message;
    fill_head(message, response.status, version,
              wire_fields(response.headers, std::chrono::system_clock::now()));
    message.body() = response.body.take_bytes();
    message.content_length(message.body().size());
    message.keep_alive(keep_alive);
    boost::system::error_code ec;
    watch.progress();
    if (head_request) {
        bhttp::response_serializer<bhttp::string_body> serializer(message);
        std::tie(ec, std::ignore) = co_await bhttp::async_write_header(
            *stream, serializer, asio::as_tuple(asio::use_awaitable));
    } else {
        std::tie(ec, std::ignore) =
            co_await bhttp::async_write(*stream, message, asio::as_tuple(asio::use_awaitable));
    }
    watch.done(ec);
    co_return !ec && keep_alive;
}

// Writes the head of a streamed response. A coroutine of its own, so that the
// head and its serializer are gone while the body streams.
template <class Stream>
asio::awaitable<boost::system::error_code> write_stream_head(Stream* stream, unsigned status,
                                                             Headers headers, unsigned version,
                                                             bool chunked, bool keep_alive,
                                                             WriteWatch watch) {
    bhttp::response<bhttp::empty_body> message;
    fill_head(message, status, version, wire_fields(headers, std::chrono::system_clock::now()));
    message.chunked(chunked);
    message.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::empty_body> serializer(message);
    watch.progress();
    auto [ec, n] = co_await bhttp::async_write_header(*stream, serializer,
                                                      asio::as_tuple(asio::use_awaitable));
    watch.done(ec);
    co_return ec;
}

// Writes one response; true when the connection may carry the next request.
template <class Stream>
asio::awaitable<bool> write_response(Stream* stream, Link* link, Response response,
                                     bool head_request, unsigned version, bool keep_alive,
                                     WriteWatch watch, Observer* observer) {
    if (!response.body.is_stream()) {
        co_return co_await write_whole_response(stream, std::move(response), head_request, version,
                                                keep_alive, watch);
    }

    const bool gzip = response.headers.find("content-encoding") == "gzip";
    std::unique_ptr<BodyStream> body = response.body.take_stream();
    // HTTP/1.0 has no chunked coding: the body then ends with the connection.
    bool chunked = version >= 11;
    keep_alive = keep_alive && chunked;
    // A client that has already left gets no stream (nothing would cancel it).
    bool peer_left = link->peer_closed;
    if (head_request || peer_left) {
        body.reset();  // dropped unread
    }
    if (co_await write_stream_head(stream, response.status, std::move(response.headers), version,
                                   chunked, keep_alive, watch)) {
        co_return false;
    }
    if (head_request) {
        co_return keep_alive;
    }
    if (peer_left) {
        co_return false;
    }
    // What the request head left in the receive buffer is not kept for the
    // stream's whole life (an event stream's client sends nothing more).
    if (link->buffer->size() == 0) {
        link->buffer->shrink_to_fit();
    }

    const ObservedStream open(observer, Protocol::http1, gzip);
    std::shared_ptr<LoopFanout> fanout = parking_fanout(stream, *body);
    link->peer_gone.expires_at(std::chrono::steady_clock::time_point::max());
    if (fanout) {
        // A parked body learns of the client's departure from the reader.
        std::exception_ptr failure;
        bool finished = false;
        try {
            finished = co_await send_chunks(stream, link, std::move(body), chunked,
                                            std::move(fanout), watch);
        } catch (...) {
            failure = std::current_exception();
        }
        log_unexpected(failure, "response body failed");
        co_return !failure && finished && keep_alive;
    }
    // Any other body goes out until it ends or the client leaves; then the
    // other operation is cancelled (the body's pending next() among them).
    auto executor = co_await asio::this_coro::executor;
    auto [order, send_error, finished, gone_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor,
                           send_chunks(stream, link, std::move(body), chunked, nullptr, watch),
                           asio::deferred),
            link->peer_gone.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    log_unexpected(send_error, "response body failed");
    co_return !send_error && finished && keep_alive;
}

// Reads requests from the link and answers them in order, until the client
// closes, a request cannot be read, or a response ends the connection. The
// deadline runs while a request is awaited.
template <class Stream>
asio::awaitable<void> serve_requests(Stream* stream, Link* link, asio::steady_timer* deadline,
                                     Handler handler, ServerOptions options, Drain* drain) {
    // However this ends, the server's side is closed; the reader drains what
    // the client still sends until it closes or the linger time is up.
    struct Finish {
        Stream* stream;
        Link* link;
        asio::steady_timer* deadline;
        std::chrono::steady_clock::duration linger;
        ~Finish() {
            link->finished = true;
            link->room_made.cancel();
            deadline->expires_after(linger);
            half_close_stream(*stream);
        }
    } finish{stream, link, deadline, std::min(options.close_linger, options.request_timeout)};

    const WriteWatch watch(deadline, options.write_timeout, drain->write_timeout_flag());
    for (bool first = true;; first = false) {
        if (!first) {
            deadline->expires_after(options.request_timeout);
        }
        NextRequest next = co_await read_next_request(link, options, drain);
        deadline->expires_at(std::chrono::steady_clock::time_point::max());
        if (next.ec) {
            if (unsigned status = rejection_status(next.ec); status != 0) {
                co_await write_rejection(stream, status, watch);
            }
            co_return;
        }

        Response response = co_await call_handler(&handler, std::move(next.request));
        const bool keep_alive = next.keep_alive && !drain->requested();
        if (!co_await write_response(stream, link, std::move(response), next.head_request,
                                     next.version, keep_alive, watch, options.observer) ||
            drain->requested()) {
            co_return;
        }
    }
}

// Serves HTTP/1.1 until the connection ends. `buffer` may already hold the
// first bytes.
// clang-tidy 14 reads the coroutine frame's copies of its parameters as
// uses of `handler` after it is moved on.
// NOLINTBEGIN(bugprone-use-after-move)
template <class Stream>
asio::awaitable<void> serve(Stream* stream, asio::steady_timer* deadline,
                            DeadlineCloser<Stream>* closer, beast::flat_buffer* buffer,
                            Handler handler, ServerOptions options, Drain* drain) {
    auto executor = co_await asio::this_coro::executor;
    Link link(executor, buffer);
    link.write_timed_out = drain->write_timeout_flag();
    // The deadline closes the stream under both coroutines; neither may be
    // left waiting for the other.
    closer->on_expiry([&link] { link.closed(); });
    struct Unhook {
        DeadlineCloser<Stream>* closer;
        ~Unhook() { closer->on_expiry(nullptr); }
    } unhook{closer};
    // A connection waiting for a request stops waiting; one that is answering
    // finishes the response first.
    Drain::WakeScope wake(drain, [&link] { link.data_arrived.cancel(); });
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(executor, read_into(stream, &link), asio::deferred),
        asio::co_spawn(executor,
                       serve_requests(stream, &link, deadline, std::move(handler), options, drain),
                       asio::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}
// NOLINTEND(bugprone-use-after-move)

}  // namespace live::http::http1
