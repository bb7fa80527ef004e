// Cleartext HTTP/2 on one connection: the socket side of an http2::Session.
// A reader feeds the session what arrives; a writer sends what the session
// produces and sleeps until woken. The connection ends when either stops.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "http/connections.hpp"
#include "http/delivery/h2_direct_write.hpp"
#include "http/handler.hpp"
#include "http/http2/output.hpp"
#include "http/http2/session.hpp"
#include "http/options.hpp"
#include "http/stream_control.hpp"
#include "http/wake_signal.hpp"
#include "http/write_all.hpp"
#include "log/log.hpp"

namespace live::http::http2 {

namespace asio = boost::asio;

// A write buffer larger than this is released while the connection is quiet.
inline constexpr std::size_t idle_buffer_keep = std::size_t{4} * 1024;

// Keeps the connection's deadline running while no request is being served,
// so a connection without streams (or whose client never finishes a request
// head) is closed after the request timeout.
struct IdleDeadline {
    asio::steady_timer* timer;
    std::chrono::steady_clock::duration timeout;
    bool armed;

    void update(std::size_t active_streams) {
        if (active_streams == 0 && !armed) {
            timer->expires_after(timeout);
            armed = true;
        } else if (active_streams > 0 && armed) {
            timer->expires_at(std::chrono::steady_clock::time_point::max());
            armed = false;
        }
    }
};

// Whether the session goes on after a receive() or produce(); why not, in
// the debug log.
inline bool accepted(const Outcome& outcome) {
    if (!outcome && outcome.error().reason == Stop::Reason::protocol) {
        LIVE_LOG_DEBUG("live::http", "http2 connection failed",
                       logging::text("error", outcome.error().describe()));
    }
    return outcome.has_value();
}

// Frames queued in the session, not counting DATA, past which the reader
// waits for the writer: answers that flow control does not hold back (the
// HEADERS of a HEAD answer, a RST_STREAM, a SETTINGS acknowledgement) grow
// with every request read.
inline constexpr std::size_t max_queued_frames = 32;

// What the reader and the writer of one connection share, so that a client
// that does not read meets TCP's flow control instead of growing the
// session's output: while the writer waits for the socket to take its
// output, or the session has queued many frames, the reader reads nothing.
struct Backpressure {
    explicit Backpressure(const asio::any_io_executor& executor) : drained(executor) {}

    // The reader's one wake-up: the writer wrote what it had, or the stream
    // was closed.
    static constexpr WakeSignal::Reasons drained_out = 1;

    // The writer waits for the socket.
    bool writing = false;
    // The stream was closed under both coroutines.
    bool closed = false;
    WakeSignal drained;

    [[nodiscard]] bool holds_reader(const Session& session) const {
        return !closed && (writing || session.queued_frames() > max_queued_frames);
    }
};

// Feeds the session what arrives until the client closes, the connection
// breaks or the session wants no more.
template <class Stream>
asio::awaitable<void> read_frames(Stream* stream, std::shared_ptr<Session> session,
                                  IdleDeadline* idle, Backpressure* pressure, bool* write_timed_out,
                                  bool single_request) {
    // What one read takes at most.
    constexpr std::size_t read_size = std::size_t{16} * 1024;
    for (;;) {
        while (pressure->holds_reader(*session)) {
            const WakeSignal::Reasons woke =
                co_await pressure->drained.wait(Backpressure::drained_out);
            if (woke == 0) {
                co_return;  // cancelled: the writer ended the connection
            }
        }
        if (pressure->closed) {
            co_return;
        }
        boost::system::error_code ec;
        bool received = false;
        if constexpr (WaitReadable<Stream>) {
            // A socket waits until it is readable, then reads into the loop's
            // own array, which the session has consumed before anything else
            // on the loop can run: no connection keeps an array of its own.
            auto [wait_ec] = co_await stream->async_wait(asio::socket_base::wait_read,
                                                         asio::as_tuple(asio::use_awaitable));
            ec = wait_ec;
            if (!ec) {
                static thread_local std::array<unsigned char, read_size> loop_buffer;
                const std::size_t n = stream->read_some(asio::buffer(loop_buffer), ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) {
                    continue;
                }
                received = !ec && accepted(session->receive(
                                      std::span<const unsigned char>(loop_buffer.data(), n)));
            }
        } else {
            std::array<unsigned char, read_size> buffer;
            auto [read_ec, n] = co_await stream->async_read_some(
                asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            ec = read_ec;
            received =
                !ec && accepted(session->receive(std::span<const unsigned char>(buffer.data(), n)));
        }
        if (ec == asio::error::timed_out) {
            *write_timed_out = true;  // the kernel's write timeout
        }
        if (!received) {
            co_return;
        }
        Session::start_requests(session);
        if (single_request && session->served_any()) {
            session->refuse_new_streams();
            single_request = false;  // once
        }
        idle->update(session->active_streams());
        session->wake_writer();
    }
}

// `write_deadline`: the timer that closes the stream once a write has waited
// for the write timeout without the client taking a byte. Nothing else moves
// it: reads and new streams do not extend a write that waits.
template <class Stream>
asio::awaitable<void> write_frames(Stream* stream, std::shared_ptr<Session> session,
                                   IdleDeadline* idle, Backpressure* pressure,
                                   asio::steady_timer* write_deadline,
                                   std::chrono::steady_clock::duration write_timeout,
                                   bool* write_timed_out) {
    // A client that takes nothing for the write timeout loses the whole
    // connection: its window is shared by every stream.
    const WriteWatch watch(write_deadline, write_timeout, write_timed_out);
    // When the writer stops, so does the connection: closing the stream also
    // fails the reader's pending read.
    struct CloseOnExit {
        Stream* stream;
        ~CloseOnExit() { close_stream(*stream); }
    } close_on_exit{stream};
    FrameOutput& out = session->output();
    SocketDirectWriter<Stream> direct(stream);
    bool direct_allowed = false;
    if constexpr (requires { stream->non_blocking(); }) {
        direct_allowed = stream->non_blocking();
    }
    for (;;) {
        std::size_t written = 0;
        if (std::optional<std::size_t> unsent = session->take_unsent()) {
            written = *unsent;
        } else {
            out.clear();
            if (!accepted(session->produce(out, write_batch))) {
                co_return;
            }
        }
        idle->update(session->active_streams());
        if (out.size() > written) {
            boost::beast::buffers_suffix<std::span<const asio::const_buffer>> rest(out.buffers());
            rest.consume(written);
            pressure->writing = true;
            const boost::system::error_code ec = co_await write_all(*stream, rest, watch);
            pressure->writing = false;
            pressure->drained.notify(Backpressure::drained_out);
            if (ec) {
                co_return;
            }
            continue;
        }
        if (session->finished()) {
            co_return;
        }
        out.clear();
        out.shrink(idle_buffer_keep);
        pressure->drained.notify(Backpressure::drained_out);
        {
            // Cleared however the wait ends, the frame's destruction included.
            struct DirectWhileWaiting {
                Session* session;
                ~DirectWhileWaiting() { session->set_direct_writer(nullptr); }
            } scope{session.get()};
            if (direct_allowed) {
                session->set_direct_writer(&direct);
            }
            co_await session->wait_for_output();
        }
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            co_return;
        }
    }
}

// Serves the connection whose first bytes (the client preface and maybe
// more) have already been read into `received`.
// clang-tidy 14 reads the coroutine frame's copies of its parameters as
// uses of `handler` after it is moved on.
// NOLINTBEGIN(bugprone-use-after-move)
template <class Stream>
asio::awaitable<void> serve(Stream* stream, asio::steady_timer* deadline,
                            DeadlineCloser<Stream>* closer, std::string received, Handler handler,
                            ServerOptions options, Drain* drain) {
    auto executor = co_await asio::this_coro::executor;
    auto session = std::make_shared<Session>(executor, std::move(handler), options);
    Drain::WakeScope wake(drain, [session] { session->refuse_new_streams(); });
    // Whatever ends the connection, every stream is released with it.
    struct CloseStreams {
        Session* session;
        ~CloseStreams() { session->close_all_streams(); }
    } close_streams{session.get()};

    IdleDeadline idle{deadline, options.request_timeout, true};
    auto bytes = std::span<const unsigned char>(
        reinterpret_cast<const unsigned char*>(received.data()), received.size());
    if (!session->ok() || !session->receive(bytes)) {
        // A refused preface still gets the GOAWAY that nghttp2 queued.
        FrameOutput out;
        if (session->ok() && session->produce(out, write_batch) && !out.empty()) {
            co_await asio::async_write(*stream, out.buffers(), asio::as_tuple(asio::use_awaitable));
        }
        co_return;
    }
    std::string().swap(received);  // consumed: not kept for the connection's life
    Session::start_requests(session);
    const bool single_request = options.single_request && !session->served_any();
    if (options.single_request && session->served_any()) {
        session->refuse_new_streams();
    }
    idle.update(session->active_streams());

    Backpressure pressure(executor);
    // The deadline closes the stream under both coroutines: a reader held
    // back by the writer must not wait on.
    closer->on_expiry([&pressure] {
        pressure.closed = true;
        pressure.drained.notify(Backpressure::drained_out);
    });
    struct Unhook {
        DeadlineCloser<Stream>* closer;
        ~Unhook() { closer->on_expiry(nullptr); }
    } unhook{closer};
    asio::steady_timer write_deadline(executor);
    write_deadline.expires_at(std::chrono::steady_clock::time_point::max());
    const DeadlineCloser write_closer(stream, &write_deadline);

    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(executor,
                       read_frames(stream, session, &idle, &pressure, drain->write_timeout_flag(),
                                   single_request),
                       asio::deferred),
        asio::co_spawn(executor,
                       write_frames(stream, session, &idle, &pressure, &write_deadline,
                                    options.write_timeout, drain->write_timeout_flag()),
                       asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // A stream whose client let nothing out for the write timeout gave the
    // connection up.
    if (session->gave_up()) {
        *drain->write_timeout_flag() = true;
    }
}
// NOLINTEND(bugprone-use-after-move)

}  // namespace live::http::http2
