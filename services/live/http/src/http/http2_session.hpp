// The HTTP/2 side of one connection without its socket: an nghttp2 server
// session fed with the bytes received, asked for the bytes to send, and the
// coroutines that serve its streams (one per request: the handler, then the
// body, pulled chunk by chunk as flow control lets it out).
//
// Everything here runs on the connection's strand. The session is shared by
// the connection's reader and writer and by every stream coroutine, so it
// outlives the socket until the last stream coroutine has finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "http/delivery/loop_fanout.hpp"
#include "http/handler.hpp"
#include "http/http2_output.hpp"
#include "http/options.hpp"

struct nghttp2_session;

namespace live::http::http2 {

// Bytes gathered from the session before one socket write.
inline constexpr std::size_t write_batch = std::size_t{64} * 1024;

class Session final : private LoopFanout::Deferred {
  public:
    // Writes to the connection's socket without waiting, for the frames that
    // the loop's fan-out makes while the connection's writer sleeps.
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

    // False when nghttp2 could not be set up; the connection then ends.
    [[nodiscard]] bool ok() const noexcept { return session_ != nullptr; }
    // A stream's client let nothing out for the write timeout: the
    // connection was given up.
    [[nodiscard]] bool gave_up() const noexcept { return gave_up_; }

    // Feeds bytes from the client (the connection preface first). False when
    // the connection must end at once (a bad preface, a flood, no memory).
    [[nodiscard]] bool receive(std::span<const unsigned char> bytes);

    // Appends frames to send to `out` until it holds at least `limit` bytes
    // or nothing is left (DATA frames refer to their body's chunks, whose
    // windows bound them). False when the connection must end at once.
    [[nodiscard]] bool produce(FrameOutput& out, std::size_t limit);

    // Nothing more to receive or send: the connection is over.
    [[nodiscard]] bool finished() const;

    // Requests being served: handed to the handler and not yet closed.
    [[nodiscard]] std::size_t active_streams() const noexcept { return active_; }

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
    [[nodiscard]] bool take_unwritten(std::size_t& written) noexcept;

    // The connection is gone: every stream is closed and its coroutine
    // cancelled, releasing its body.
    void close_all_streams() noexcept;

  private:
    struct Stream;
    struct StreamDone;
    class ParkedStream;
    struct Callbacks;
    struct SessionDeleter {
        void operator()(nghttp2_session* session) const noexcept;
    };

    static boost::asio::awaitable<void> serve_stream(std::shared_ptr<Session> self, Stream* stream);

    Stream* find(std::int32_t id) noexcept;
    void mark_ready(Stream& stream);
    void stream_closed(Stream& stream);
    void cancel_closed_streams() noexcept;
    void submit(Stream& stream, unsigned status, const std::vector<Field>& fields, bool with_body);
    void reject(Stream& stream, unsigned status);
    void resume(Stream& stream);
    void resume_parked(Stream& stream, LoopFanout& fanout);
    void run() noexcept override;
    void follow_handed_chunks();
    void reset(Stream& stream);
    ssize_t read_body(Stream& stream, std::size_t length, std::uint32_t* flags) noexcept;
    ssize_t send_bytes(std::span<const unsigned char> bytes);
    int send_data(Stream& stream, std::span<const unsigned char> frame_head, std::size_t length,
                  std::size_t padding);

    boost::asio::any_io_executor executor_;
    Handler handler_;
    ServerOptions options_;
    boost::asio::steady_timer output_ready_;
    std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
    std::vector<std::int32_t> ready_;      // arrived whole, not yet started
    std::vector<std::int32_t> to_cancel_;  // closed while their coroutine runs
    // Parked streams that their fan-out handed a chunk since the last
    // produce(): afterwards each either asks for its next chunk (all sent)
    // or wakes its coroutine to wait for the client's window.
    std::vector<std::int32_t> handed_;
    std::vector<std::int32_t> following_;  // handed_, while follow_handed_chunks() runs
    std::size_t active_ = 0;
    bool connection_closed_ = false;
    bool gave_up_ = false;
    // Where produce() puts the frames while nghttp2 hands them out.
    FrameOutput* output_ = nullptr;
    std::size_t output_limit_ = 0;
    // The writer's way to the socket while it waits, and what a direct
    // write left unsent.
    DirectWriter* direct_ = nullptr;
    FrameOutput output_buffer_;
    std::size_t direct_written_ = 0;
    bool direct_unwritten_ = false;
    bool failed_ = false;  // nghttp2 failed while no writer was awake
    // Declared last: destroyed first, while the streams it may mention exist.
    std::unique_ptr<nghttp2_session, SessionDeleter> session_;
};

}  // namespace live::http::http2
