// The HTTP/2 side of one connection without its socket: an nghttp2 server
// session fed with the bytes received, asked for the bytes to send, and the
// coroutines that serve its streams (stream_driver.cpp: one per request, the
// handler, then the body, pulled chunk by chunk as flow control lets it out).
//
// Everything here runs on the connection's loop. The session is shared by
// the connection's reader and writer and by every stream coroutine, so it
// outlives the socket until the last stream coroutine has finished.
//
// The files of the session: session.cpp (the streams' states and the data
// path), session_callbacks.cpp (nghttp2's callbacks, set-up and responses),
// stream_driver.cpp (the stream coroutines), and in http/delivery,
// h2_parked_stream.cpp (a stream fed by the loop's fan-out) and
// h2_direct_write.cpp (the frames written at the end of the fan-out's turn).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "http/delivery/loop_fanout.hpp"
#include "http/handler.hpp"
#include "http/http2/output.hpp"
#include "http/http2/stream.hpp"
#include "http/options.hpp"
#include "result/result.hpp"

struct nghttp2_session;

namespace live::http::http2 {

// Bytes gathered from the session before one socket write.
inline constexpr std::size_t write_batch = std::size_t{64} * 1024;

// Why the session cannot go on: the connection then ends.
struct Stop {
    enum class Reason {
        not_set_up,  // nghttp2 could not be set up
        closed,      // the connection is gone
        gave_up,     // a client took nothing for the write timeout
        failed,      // work of the fan-out's turn failed (out of memory, say)
        protocol,    // nghttp2 refused what the client sent, or failed to send
    };
    Reason reason = Reason::closed;
    int nghttp2_error = 0;  // for Reason::protocol

    [[nodiscard]] std::string describe() const;
};
using Outcome = result::Result<std::monostate, Stop>;

class Session final : public std::enable_shared_from_this<Session>, private LoopFanout::Deferred {
  public:
    // Writes to the connection's socket without waiting, for the frames that
    // the loop's fan-out makes while the connection's writer sleeps
    // (h2_direct_write.hpp).
    class DirectWriter {
      public:
        // Writes what the socket takes of `buffers` now; the bytes written.
        virtual std::size_t write_now(std::span<const boost::asio::const_buffer> buffers,
                                      boost::system::error_code& ec) noexcept = 0;

      protected:
        ~DirectWriter() = default;
    };

    Session(boost::asio::any_io_executor executor, Handler handler, const ServerOptions& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    Session(Session&&) = delete;
    Session& operator=(Session&&) = delete;

    // The connection's side.

    // False when nghttp2 could not be set up; the connection then ends.
    [[nodiscard]] bool ok() const noexcept { return session_ != nullptr; }
    // A stream's client let nothing out for the write timeout: the
    // connection was given up.
    [[nodiscard]] bool gave_up() const noexcept { return ended_ == Stop::Reason::gave_up; }

    // Feeds bytes from the client (the connection preface first); a Stop
    // when the connection must end at once (a bad preface, a flood, no
    // memory).
    [[nodiscard]] Outcome receive(std::span<const unsigned char> bytes);

    // Appends frames to send to `out` until it holds at least `limit` bytes
    // or nothing is left (DATA frames refer to their body's chunks, whose
    // windows bound them); a Stop when the connection must end at once.
    [[nodiscard]] Outcome produce(FrameOutput& out, std::size_t limit);

    // Nothing more to receive or send: the connection is over.
    [[nodiscard]] bool finished() const;

    // Requests being served: handed to the handler and not yet closed.
    [[nodiscard]] std::size_t active_streams() const noexcept { return active_; }
    // Whether any request has been served (or refused by a limit) yet.
    [[nodiscard]] bool served_any() const noexcept { return served_any_; }

    // Frames waiting in nghttp2's queue to be sent, DATA frames not counted.
    [[nodiscard]] std::size_t queued_frames() const noexcept;

    // Starts serving the requests that have arrived whole since the last call.
    static void start_requests(const std::shared_ptr<Session>& session);

    // Sends GOAWAY: the streams open now are served to their end, no new one
    // is accepted, and then the connection is finished.
    void refuse_new_streams() noexcept;

    // The client took nothing for the write timeout: the connection ends.
    void give_up() noexcept;

    // Suspends until something may have become ready to send.
    boost::asio::awaitable<void> wait_for_output();
    void wake_writer() noexcept;

    // While the writer waits, `writer` lets the frames of what the fan-out
    // hands the parked streams go out from the loop at the end of its turn,
    // without waking it. Null once the writer is awake again.
    void set_direct_writer(DirectWriter* writer) noexcept { direct_ = writer; }
    // The connection's frames on their way to the socket: the writer's, and
    // those written directly while it waits.
    [[nodiscard]] FrameOutput& output() noexcept { return output_buffer_; }
    // Whether a direct write left output() partly unsent (the socket was
    // full, or the write failed), and how much of it went: the writer sends
    // the rest before anything else.
    [[nodiscard]] std::optional<std::size_t> take_unsent() noexcept;

    // The connection is gone: every stream is closed and its coroutine
    // cancelled, releasing its body.
    void close_all_streams() noexcept;

    // The streams' side (stream_driver.cpp, h2_parked_stream.cpp).

    [[nodiscard]] const ServerOptions& options() const noexcept { return options_; }
    [[nodiscard]] Handler& handler() noexcept { return handler_; }

    // Submits the response head, with a body to come unless `with_body` is
    // false; a stream that cannot take it is reset.
    void submit(Stream& stream, unsigned status, const std::vector<Field>& fields, bool with_body);
    // From the stream's coroutine: `chunk` is the body's next, to go out as
    // the window lets it.
    void hand(Stream& stream, Chunk chunk);
    // From a parked stream's ready(): the same, the frames going out at the
    // end of the fan-out's turn when the writer sleeps.
    void hand_parked(Stream& stream, Chunk chunk, LoopFanout& fanout);
    // The body is over: END_STREAM follows the last chunk.
    void end_body(Stream& stream);
    // RST_STREAM with INTERNAL_ERROR: the response failed half way.
    void reset(Stream& stream);

    // The one place a stream's state changes.
    void transition(Stream& stream, StreamEvent event);

  private:
    struct Callbacks;
    struct SessionDeleter {
        void operator()(nghttp2_session* session) const noexcept;
    };

    Stream* find(std::int32_t id) noexcept;
    void resume(Stream& stream);
    void reject(Stream& stream, unsigned status);
    void cancel_closed_streams() noexcept;
    void follow_handed_chunks();
    ssize_t read_body(Stream& stream, std::size_t length, std::uint32_t* flags) noexcept;
    ssize_t send_bytes(std::span<const unsigned char> bytes);
    int send_data(Stream& stream, std::span<const unsigned char> frame_head, std::size_t length,
                  std::size_t padding);
    // The session goes on, and `why` it does not when not.
    [[nodiscard]] bool open() const noexcept { return session_ && !ended_; }
    [[nodiscard]] Stop stopped() const noexcept;

    // LoopFanout::Deferred (h2_direct_write.cpp): the frames of the fan-out's
    // turn, written while the writer sleeps.
    void run() override;
    void failed(std::exception_ptr failure) noexcept override;

    boost::asio::any_io_executor executor_;
    Handler handler_;
    ServerOptions options_;
    boost::asio::steady_timer output_ready_;
    std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
    std::size_t active_ = 0;
    bool served_any_ = false;
    // Why the session ended; nothing while it goes on.
    std::optional<Stop::Reason> ended_;
    // Where produce() puts the frames while nghttp2 hands them out.
    FrameOutput* output_ = nullptr;
    std::size_t output_limit_ = 0;
    // The writer's way to the socket while it waits, and what a direct
    // write left unsent (the bytes of output_buffer_ that did go).
    DirectWriter* direct_ = nullptr;
    FrameOutput output_buffer_;
    std::optional<std::size_t> unsent_;
    // Declared last: destroyed first, while the streams it may mention exist.
    std::unique_ptr<nghttp2_session, SessionDeleter> session_;
};

}  // namespace live::http::http2
