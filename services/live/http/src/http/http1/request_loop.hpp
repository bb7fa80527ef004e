// HTTP/1.1 on one connection (Beast): persistent connections, pipelined
// requests answered in order, complete bodies with a content-length, streamed
// bodies with the chunked transfer coding, one HTTP chunk per body chunk.
//
// Two coroutines serve a connection: the reader (link.hpp) moves what
// arrives into the link's buffer; the request loop parses requests from it
// and answers them (chunk_writer.hpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/call_handler.hpp"
#include "http/connections.hpp"
#include "http/handler.hpp"
#include "http/http1/chunk_writer.hpp"
#include "http/http1/link.hpp"
#include "http/http1/request_parser.hpp"
#include "http/observer.hpp"
#include "http/options.hpp"
#include "http/stream_control.hpp"
#include "http/write_all.hpp"

namespace live::http::http1 {

// Parses one request from the link's buffer, waiting for more bytes as needed.
// A connection asked to finish reads no new request: end_of_stream.
template <class Parser>
asio::awaitable<boost::system::error_code> read_request(Link* link, Parser* parser,
                                                        const Drain* drain) {
    // While it parses, a full buffer pauses the reader (link.hpp).
    struct Parsing {
        Link* link;
        explicit Parsing(Link* l) : link(l) { link->parsing = true; }
        Parsing(const Parsing&) = delete;
        Parsing& operator=(const Parsing&) = delete;
        ~Parsing() { link->parsing = false; }
    } parsing(link);
    for (;;) {
        if (drain->requested() && !parser->got_some()) {
            co_return bhttp::error::end_of_stream;
        }
        boost::system::error_code ec;
        if (link->buffer->size() > 0) {
            std::size_t used = parser->put(link->buffer->data(), ec);
            link->buffer->consume(used);
            link->to_reader.notify(room_made);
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
        // Past dropped bytes nothing can be parsed: as if the client had
        // closed after what the buffer holds.
        if (link->peer_closed || link->overflowed) {
            if (!parser->got_some()) {
                co_return bhttp::error::end_of_stream;
            }
            parser->put_eof(ec);
            co_return ec ? ec : bhttp::make_error_code(bhttp::error::partial_message);
        }
        const WakeSignal::Reasons woke =
            co_await link->to_loop.wait(bytes_arrived | peer_gone | finish_asked);
        if (woke == 0) {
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
    if (std::shared_ptr<LoopFanout> fanout = parking_fanout(stream, *body)) {
        // A parked body learns of the client's departure from the reader.
        std::exception_ptr failure;
        bool finished = false;
        try {
            finished = co_await send_parked_chunks(stream, link, std::move(body), chunked,
                                                   std::move(fanout), watch);
        } catch (...) {
            failure = std::current_exception();
        }
        log_unexpected(failure, "response body failed");
        co_return !failure && finished && keep_alive;
    }
    // Any other body goes out until it ends or the client leaves; then the
    // other operation is cancelled (the body's pending next() among them).
    // The group is a named local: g++ 12 mishandles coroutine temporaries
    // inside a co_await expression.
    auto executor = co_await asio::this_coro::executor;
    auto sending = asio::co_spawn(
        executor, send_awaited_chunks(stream, std::move(body), chunked, watch), asio::deferred);
    auto leaving = asio::co_spawn(executor, peer_leaves(link), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(sending), std::move(leaving));
    auto [order, send_error, finished, gone_error] = co_await std::move(group).async_wait(
        asio::experimental::wait_for_one(), asio::use_awaitable);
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
            link->loop_done();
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
        const bool keep_alive = next.keep_alive && !drain->requested() && !options.single_request;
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
    Drain::WakeScope wake(drain, [&link] { link.to_loop.notify(finish_asked); });
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(executor, read_into(stream, &link), asio::deferred),
        asio::co_spawn(executor,
                       serve_requests(stream, &link, deadline, std::move(handler), options, drain),
                       asio::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}
// NOLINTEND(bugprone-use-after-move)

}  // namespace live::http::http1
