// Writing HTTP/1.1 responses: a complete one with its content-length, the
// head of a streamed one, and its body chunk by chunk (one HTTP chunk per
// body chunk), parked with the loop's fan-out between chunks when it has one.
#pragma once

#include <array>
#include <cassert>
#include <chrono>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/delivery/h1_parked_writer.hpp"
#include "http/http1/chunk_bytes.hpp"
#include "http/http1/link.hpp"
#include "http/response.hpp"
#include "http/wire_fields.hpp"
#include "http/write_all.hpp"

namespace live::http::http1 {

namespace bhttp = boost::beast::http;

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

// Writes one body chunk (an empty one is skipped: it would end the body).
template <class Stream>
asio::awaitable<boost::system::error_code> write_chunk(Stream* stream, const Chunk& chunk,
                                                       bool chunked, WriteWatch watch) {
    if (!chunk || chunk->empty()) {
        co_return boost::system::error_code{};
    }
    if (chunked) {
        co_return co_await write_all(*stream, bhttp::make_chunk(asio::buffer(*chunk)), watch);
    }
    co_return co_await write_all(*stream, asio::buffer(*chunk), watch);
}

// Ends a body that went out whole: the last chunk, when chunked.
template <class Stream>
asio::awaitable<bool> finish_body(Stream* stream, bool chunked, WriteWatch watch) {
    if (chunked) {
        co_return !co_await write_all(*stream, bhttp::make_chunk_last(), watch);
    }
    co_return true;
}

// Sends a body fed by a shared source until it ends; true when the whole body
// went out. False when the client left or a write failed; throws when the
// body fails. Whenever it has nothing to write, the body is parked with the
// fan-out, which writes the next chunks from its loop; the coroutine wakes
// only when the fan-out hands over or the reader sees the client leave.
template <class Stream>
asio::awaitable<bool> send_parked_chunks(Stream* stream, Link* link,
                                         std::unique_ptr<BodyStream> body, bool chunked,
                                         std::shared_ptr<LoopFanout> fanout, WriteWatch watch) {
    std::optional<ParkedWriter<Stream>> parked;
    parked.emplace(stream, body.get(), chunked, fanout.get(), link, watch);
    LoopFanout::Clock::time_point last_written = LoopFanout::Clock::now();
    for (;;) {
        if (link->peer_closed) {
            co_return false;  // the client left while this stream was writing
        }
        // Rule 2 of loop_fanout.hpp: read only while not parked.
        assert(!parked->parked());
        if (std::optional<Next<Chunk>> now = body->poll()) {
            if (std::holds_alternative<ClientGone>(*now)) {
                co_return false;
            }
            if (std::holds_alternative<BodyEnd>(*now)) {
                break;
            }
            const Chunk& chunk = std::get<Chunk>(*now);
            if (!chunk || chunk->empty()) {
                continue;
            }
            if (co_await write_chunk(stream, chunk, chunked, watch)) {
                co_return false;
            }
            last_written = LoopFanout::Clock::now();
            continue;
        }
        Handover handed = co_await parked->park(last_written);
        switch (handed.kind) {
            case Handover::Kind::socket_full: {
                boost::beast::buffers_suffix<std::array<asio::const_buffer, 3>> left(
                    handed.unwritten->buffers());
                left.consume(handed.written);
                if (co_await write_all(*stream, left, watch)) {
                    co_return false;
                }
                last_written = LoopFanout::Clock::now();
                continue;
            }
            case Handover::Kind::body_end:
                parked.reset();
                body.reset();
                co_return co_await finish_body(stream, chunked, watch);
            case Handover::Kind::write_failed:
            case Handover::Kind::peer_gone:
            case Handover::Kind::cancelled:
                co_return false;
        }
    }
    parked.reset();
    body.reset();
    co_return co_await finish_body(stream, chunked, watch);
}

// Sends any other body, awaiting each chunk, until it ends; the same results
// as send_parked_chunks(). The caller cancels it when the client leaves.
template <class Stream>
asio::awaitable<bool> send_awaited_chunks(Stream* stream, std::unique_ptr<BodyStream> body,
                                          bool chunked, WriteWatch watch) {
    for (;;) {
        Next<Chunk> next = co_await body->next();
        if (std::holds_alternative<ClientGone>(next)) {
            co_return false;
        }
        if (std::holds_alternative<BodyEnd>(next)) {
            break;
        }
        if (co_await write_chunk(stream, std::get<Chunk>(next), chunked, watch)) {
            co_return false;
        }
    }
    body.reset();
    co_return co_await finish_body(stream, chunked, watch);
}

// Completes once the reader has seen the client leave (or is cancelled).
inline asio::awaitable<void> peer_leaves(Link* link) {
    while (!link->peer_closed) {
        const WakeSignal::Reasons woke = co_await link->to_loop.wait(peer_gone);
        if (woke == 0) {
            break;  // cancelled
        }
    }
    co_return;
}

}  // namespace live::http::http1
