// A response body produced piece by piece while the client reads it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace live::http {

class LoopFanout;

// One piece of a body: shared immutable bytes, so that one buffer can be
// written to any number of connections without a copy.
using Chunk = std::shared_ptr<const std::string>;

// The body has ended: every chunk was handed out.
struct BodyEnd {};
// The client went away while the body waited for its next chunk.
struct ClientGone {};

// What a body yields when asked for its next piece: a value of T, its end,
// or the news that its client is gone.
template <class T>
using Next = std::variant<T, BodyEnd, ClientGone>;

// The source of a streamed body. Streams may wrap streams (a compressor around
// an event stream); the outermost one is owned by the connection.
//
// Contract between a stream and the connection that sends it:
//
// - The connection calls next() again only after the previous call has
//   completed, from a single coroutine on the connection's executor; a stream
//   needs no locking of its own.
// - next() yields the next chunk, BodyEnd at the end of the body, or
//   ClientGone (below). It may wait as long as it needs (for the feed, for a
//   keep-alive). An empty chunk (or a null pointer) is skipped and sends
//   nothing. An exception ends the response abnormally: the HTTP/1.1 body is
//   cut short and the connection closed, the HTTP/2 stream is reset.
// - When the client goes away (its connection closes, it resets the HTTP/2
//   stream) while next() is pending, the connection emits terminal
//   cancellation on the cancellation slot of the coroutine awaiting next().
//   Every asynchronous operation awaited inside next() receives it and
//   completes with operation_aborted; next() then yields ClientGone, without
//   awaiting anything more. A stream that waits on something that is not
//   cancellable this way must install its own handler on
//   `(co_await boost::asio::this_coro::cancellation_state).slot()`.
// - After ClientGone, or once the response is finished, the stream is
//   destroyed without any further call. Its destructor releases what the
//   stream holds (a subscription, a compressor); it must not block.
// - A HEAD request drops the stream unread: next() is never called.
class BodyStream {
  public:
    BodyStream() = default;
    BodyStream(const BodyStream&) = delete;
    BodyStream& operator=(const BodyStream&) = delete;
    virtual ~BodyStream() = default;

    virtual boost::asio::awaitable<Next<Chunk>> next() = 0;

    // A body fed by a shared source may also be read by its loop's fan-out
    // (http/loop_fanout.hpp): fanout() names it, and poll() gives what the
    // body has now without waiting, or nothing. A body without a fan-out is
    // read with next() alone. Same calling rules as next(); both may be
    // used on one body, one call at a time.
    [[nodiscard]] virtual std::shared_ptr<LoopFanout> fanout() const { return nullptr; }
    [[nodiscard]] virtual std::optional<Next<Chunk>> poll() { return std::nullopt; }

    // A body that has a gzip form of its own (prepared once for many
    // responses) gives it, and is used up; null: the gzip layer compresses
    // the chunks itself. Called before the first chunk is read.
    [[nodiscard]] virtual std::unique_ptr<BodyStream> take_gzip() { return nullptr; }
};

}  // namespace live::http
