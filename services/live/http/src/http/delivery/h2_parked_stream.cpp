/*
 * Passes the reading of a body back and forth between a stream's coroutine and the loop's fan-out.
 * park() links the stream and sleeps; ready() then feeds the session until hand_back() unlinks the
 * stream, stores the outcome and wakes the coroutine.
 */
#include "http/delivery/h2_parked_stream.hpp"

#include <cassert>
#include <utility>

#include "http/http2/session.hpp"

namespace live::http::http2 {

namespace asio = boost::asio;

ParkedStream::ParkedStream(Session& session, Stream& stream, BodyStream& body, LoopFanout& fanout)
    : session_(session), stream_(stream), body_(body), fanout_(fanout) {}

// The stream points back at this object, so the link must go even when the coroutine is destroyed
// while it waits.
ParkedStream::~ParkedStream() {
    stream_.parked = nullptr;
    stream_.feed = Feed::coroutine;
}

void ParkedStream::ready() {
    if (stream_.closed() || stream_.pending) {
        hand_back(std::nullopt);  // gone, or the window holds the chunk
        return;
    }
    for (;;) {
        std::optional<Next<Chunk>> next = body_.poll();
        if (!next) {
            return;  // nothing now: stays parked
        }
        if (!std::holds_alternative<Chunk>(*next)) {
            hand_back(std::move(next));
            return;
        }
        Chunk& chunk = std::get<Chunk>(*next);
        if (!chunk || chunk->empty()) {
            continue;
        }
        // One chunk per turn: the next is read only after follow_up() asks for another turn.
        session_.hand_parked(stream_, std::move(chunk), fanout_);
        fanout_.written(*this);
        return;
    }
}

void ParkedStream::follow_up() {
    if (parked()) {
        fanout_.again(*this);
    }
}

void ParkedStream::failed(std::exception_ptr failure) noexcept {
    failure_ = std::move(failure);
    hand_back(std::nullopt);
}

std::optional<Next<Chunk>> ParkedStream::poll() {
    assert(!parked() && "a parked body is read by the fan-out alone");
    return body_.poll();
}

asio::awaitable<std::optional<Next<Chunk>>> ParkedStream::park(
    LoopFanout::Clock::time_point last_written) {
    outcome_.reset();
    stream_.parked = this;
    stream_.feed = Feed::parked;
    // Clears a wake-up left from an earlier wait, which would end this one at once.
    stream_.wake.take(handed_back);
    fanout_.park(*this, last_written);
    co_await stream_.wake.wait(handed_back);
    // A cancelled wait ends with the stream still linked; after hand_back() it is already out.
    LoopFanout::unpark(*this);
    stream_.parked = nullptr;
    stream_.feed = Feed::coroutine;
    // Checked before the outcome, which failed() leaves empty.
    if (failure_) {
        std::rethrow_exception(std::exchange(failure_, nullptr));
    }
    co_return std::exchange(outcome_, std::nullopt);
}

void ParkedStream::hand_back(std::optional<Next<Chunk>> outcome) noexcept {
    outcome_ = std::move(outcome);
    LoopFanout::unpark(*this);
    stream_.wake.notify(handed_back);
}

}  // namespace live::http::http2
