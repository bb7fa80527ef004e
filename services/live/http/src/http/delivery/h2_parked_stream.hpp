// An HTTP/2 stream whose body is fed by a shared source waits with its loop's
// fan-out (loop_fanout.hpp states the rules) while its body has nothing new:
// ready() hands each new chunk to the session from the loop, without resuming
// the stream's coroutine, and the session writes the frames at the end of the
// turn (h2_direct_write.cpp). The coroutine is woken only for what the
// fan-out does not handle: the end of the body, a failure, or a chunk that
// the client's window holds (to wait for it with the write timeout).
#pragma once

#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "http/body_stream.hpp"
#include "http/delivery/loop_fanout.hpp"
#include "http/http2/stream.hpp"

namespace live::http::http2 {

class Session;

class ParkedStream final : public LoopFanout::Parked {
  public:
    ParkedStream(Session& session, Stream& stream, BodyStream& body, LoopFanout& fanout);
    ~ParkedStream();
    ParkedStream(const ParkedStream&) = delete;
    ParkedStream& operator=(const ParkedStream&) = delete;

    // In the fan-out's turn: hands the body's next chunk to the session, or
    // gives the body back to the coroutine.
    void ready() override;
    void failed(std::exception_ptr failure) noexcept override;

    // From the session, once produce() is over: the chunk handed in this
    // stream's last turn has gone whole (another turn takes the next) or
    // waits for the window (the coroutine takes over).
    void follow_up();

    // From the coroutine, while not parked (rule 2): the body's next piece
    // now, or nothing.
    [[nodiscard]] std::optional<Next<Chunk>> poll();

    // Waits with the fan-out until it gives the body back: the body's next
    // step (its end, a departure), or nothing (a chunk is pending, the stream
    // closed, or the wait was cancelled). Rethrows a failure of the body.
    boost::asio::awaitable<std::optional<Next<Chunk>>> park(
        LoopFanout::Clock::time_point last_written);

  private:
    void hand_back(std::optional<Next<Chunk>> outcome) noexcept;

    Session& session_;
    Stream& stream_;
    BodyStream& body_;
    LoopFanout& fanout_;
    std::optional<Next<Chunk>> outcome_;
    std::exception_ptr failure_;
};

}  // namespace live::http::http2
