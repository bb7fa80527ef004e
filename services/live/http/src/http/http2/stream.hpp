// One HTTP/2 stream of a Session: the request as it arrives, where the stream
// is in its life, and the body chunk being handed to nghttp2.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "http/body_stream.hpp"
#include "http/request.hpp"
#include "http/wake_signal.hpp"

namespace live::http::http2 {

class ParkedStream;

// Where a stream is in its life. Moved only by Session::transition(), by
// the events below:
//
//   receiving --complete--> ready --serve--> serving --done--> answered
//                                 --refuse-> answered
//   receiving, ready, answered --closed--> (erased)
//   serving --closed--> closing --cancel--> cancelled --done--> (erased)
//
// A stream is active (counted in Session::active_streams()) while it is
// serving or answered: handed to the handler and not yet closed.
enum class StreamState {
    receiving,  // the request's head or body is arriving
    ready,      // arrived whole, or refused by a limit: to be started
    serving,    // its coroutine runs (the handler, then the body)
    answered,   // no coroutine (any more): nghttp2 sends the rest of its answer
    closing,    // closed by nghttp2 while its coroutine runs: to be cancelled
    cancelled,  // its coroutine was cancelled: erased once it ends
};

enum class StreamEvent {
    complete,  // the request arrived whole, or a limit refused it
    serve,     // its coroutine starts
    refuse,    // its refusal (431, 413) is submitted instead
    done,      // its coroutine ended
    closed,    // nghttp2 closed it, or the connection ended
    cancel,    // its coroutine's cancellation was emitted
};

// Who hands the body's chunks to the stream.
enum class Feed {
    coroutine,  // its coroutine: it hands each chunk and waits for the window
    parked,     // the loop's fan-out, through the stream's ParkedStream
    handed,     // parked, and the fan-out handed a chunk not yet followed up
};

// The stream coroutine's wake-ups.
enum StreamWake : WakeSignal::Reasons {
    window_moved = 1,  // nghttp2 took bytes of the pending chunk
    handed_back = 2,   // the fan-out gave the body back (h2_parked_stream.hpp)
};

struct Stream {
    Stream(std::int32_t id_, const boost::asio::any_io_executor& executor)
        : id(id_), wake(executor) {}

    [[nodiscard]] bool closed() const noexcept {
        return state == StreamState::closing || state == StreamState::cancelled;
    }

    std::int32_t id;
    StreamState state = StreamState::receiving;
    Request request;
    std::size_t header_list_size = 0;
    std::uint64_t body_size = 0;
    unsigned rejection = 0;  // 431 or 413 answered instead of calling the handler

    // The body chunk being handed to nghttp2; the next one is taken only once
    // this one has gone, so each stream holds at most one chunk and flow
    // control reaches back to the body.
    Chunk pending;
    std::size_t offset = 0;
    bool end_of_body = false;
    bool deferred = false;  // nghttp2 was told NGHTTP2_ERR_DEFERRED and waits for a resume
    Feed feed = Feed::coroutine;
    ParkedStream* parked = nullptr;  // while the feed is not the coroutine

    WakeSignal wake;
    boost::asio::cancellation_signal cancel;
};

}  // namespace live::http::http2
