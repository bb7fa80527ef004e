#include "http/http2/session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/delivery/h2_parked_stream.hpp"
#include "http/http2/stream_driver.hpp"
#include "http/wire_fields.hpp"
#include "log/log.hpp"

namespace live::http::http2 {

namespace asio = boost::asio;

std::string Stop::describe() const {
    switch (reason) {
        case Reason::not_set_up:
            return "nghttp2 could not be set up";
        case Reason::closed:
            return "the connection is closed";
        case Reason::gave_up:
            return "the client took nothing for the write timeout";
        case Reason::failed:
            return "the fan-out's work for the connection failed";
        case Reason::protocol:
            break;
    }
    return nghttp2_strerror(nghttp2_error);
}

Stream* Session::find(std::int32_t id) noexcept {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

Stop Session::stopped() const noexcept {
    if (!session_) {
        return Stop{Stop::Reason::not_set_up};
    }
    return Stop{ended_.value_or(Stop::Reason::closed)};
}

Outcome Session::receive(std::span<const unsigned char> bytes) {
    if (!open()) {
        return result::fail(stopped());
    }
    const ssize_t rv = nghttp2_session_mem_recv(session_.get(), bytes.data(), bytes.size());
    cancel_closed_streams();
    if (rv < 0) {
        return result::fail(Stop{Stop::Reason::protocol, static_cast<int>(rv)});
    }
    return std::monostate{};
}

Outcome Session::produce(FrameOutput& out, std::size_t limit) {
    if (!open()) {
        return result::fail(stopped());
    }
    output_ = &out;
    output_limit_ = limit;
    const int rv = nghttp2_session_send(session_.get());
    output_ = nullptr;
    cancel_closed_streams();
    follow_handed_chunks();
    if (rv != 0) {
        return result::fail(Stop{Stop::Reason::protocol, rv});
    }
    return std::monostate{};
}

std::size_t Session::queued_frames() const noexcept {
    return session_ ? nghttp2_session_get_outbound_queue_size(session_.get()) : 0;
}

bool Session::finished() const {
    return !open() || (nghttp2_session_want_read(session_.get()) == 0 &&
                       nghttp2_session_want_write(session_.get()) == 0);
}

void Session::give_up() noexcept {
    ended_ = Stop::Reason::gave_up;
    wake_writer();
}

void Session::refuse_new_streams() noexcept {
    if (open()) {
        // NO_ERROR with the last stream seen: the streams open now are
        // served to their end, and the connection closes after them.
        nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_.get()),
                              NGHTTP2_NO_ERROR, nullptr, 0);
    }
    output_ready_.cancel();
}

asio::awaitable<void> Session::wait_for_output() {
    output_ready_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await output_ready_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Session::wake_writer() noexcept {
    output_ready_.cancel();
}

std::optional<std::size_t> Session::take_unsent() noexcept {
    return std::exchange(unsent_, std::nullopt);
}

void Session::transition(Stream& stream, StreamEvent event) {
    const StreamState from = stream.state;
    switch (event) {
        case StreamEvent::complete:
            if (from == StreamState::receiving) {
                stream.state = StreamState::ready;
            }
            return;
        case StreamEvent::serve:
        case StreamEvent::refuse:
            assert(from == StreamState::ready);
            stream.state =
                event == StreamEvent::serve ? StreamState::serving : StreamState::answered;
            ++active_;
            served_any_ = true;
            return;
        case StreamEvent::done:
            if (from == StreamState::serving) {
                stream.state = StreamState::answered;
            } else if (stream.closed()) {
                // Erased later: this runs inside the finishing coroutine,
                // whose cancellation state still lives in the stream's signal.
                asio::post(executor_, [self = shared_from_this(), id = stream.id] {
                    self->streams_.erase(id);
                });
            }
            return;
        case StreamEvent::closed:
            if (from == StreamState::serving || from == StreamState::answered) {
                --active_;
            }
            if (from == StreamState::serving) {
                // Cancelled once nghttp2 has returned, so that no coroutine
                // resumes inside a callback.
                stream.state = StreamState::closing;
            } else if (!stream.closed()) {
                streams_.erase(stream.id);
            }
            return;
        case StreamEvent::cancel:
            assert(from == StreamState::closing);
            stream.state = StreamState::cancelled;
            return;
    }
}

void Session::start_requests(const std::shared_ptr<Session>& session) {
    for (auto& [id, owned] : session->streams_) {
        Stream& stream = *owned;
        if (stream.state != StreamState::ready) {
            continue;
        }
        if (stream.rejection != 0) {
            session->transition(stream, StreamEvent::refuse);
            session->reject(stream, stream.rejection);
            continue;
        }
        session->transition(stream, StreamEvent::serve);
        asio::co_spawn(session->executor_, serve_stream(session, &stream),
                       asio::bind_cancellation_slot(
                           stream.cancel.slot(),
                           asio::bind_executor(session->executor_, StreamDone{session, &stream})));
    }
}

void Session::cancel_closed_streams() noexcept {
    for (auto& [id, stream] : streams_) {
        if (stream->state == StreamState::closing) {
            transition(*stream, StreamEvent::cancel);
            stream->cancel.emit(asio::cancellation_type::terminal);
        }
    }
}

void Session::close_all_streams() noexcept {
    ended_ = ended_.value_or(Stop::Reason::closed);
    for (auto it = streams_.begin(); it != streams_.end();) {
        Stream& stream = *it->second;
        if (stream.state == StreamState::serving || stream.state == StreamState::closing) {
            stream.state = StreamState::closing;
            ++it;
        } else if (stream.state == StreamState::cancelled) {
            ++it;
        } else {
            it = streams_.erase(it);
        }
    }
    active_ = 0;
    cancel_closed_streams();
    output_ready_.cancel();
}

void Session::reject(Stream& stream, unsigned status) {
    std::vector<Field> fields = wire_fields(Headers{}, std::chrono::system_clock::now());
    fields.emplace_back("content-length", "0");
    submit(stream, status, fields, false);
}

void Session::hand(Stream& stream, Chunk chunk) {
    stream.pending = std::move(chunk);
    stream.offset = 0;
    resume(stream);
}

void Session::end_body(Stream& stream) {
    stream.end_of_body = true;
    resume(stream);
}

void Session::resume(Stream& stream) {
    if (stream.closed() || !open()) {
        return;
    }
    if (stream.deferred) {
        stream.deferred = false;
        nghttp2_session_resume_data(session_.get(), stream.id);
    }
    wake_writer();
}

// A parked stream's chunk: while the writer sleeps and the fan-out is in its
// turn, the frames go out at the end of the turn (run()), together with
// those of the connection's other streams, and the writer sleeps on.
void Session::hand_parked(Stream& stream, Chunk chunk, LoopFanout& fanout) {
    stream.pending = std::move(chunk);
    stream.offset = 0;
    stream.feed = Feed::handed;
    if (direct_ == nullptr || !fanout.in_turn()) {
        resume(stream);
        return;
    }
    if (stream.closed() || !open()) {
        return;
    }
    if (stream.deferred) {
        stream.deferred = false;
        nghttp2_session_resume_data(session_.get(), stream.id);
    }
    fanout.defer(*this);
}

void Session::reset(Stream& stream) {
    if (stream.closed() || !open()) {
        return;
    }
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    wake_writer();
}

// After each produce(), the parked streams whose chunk the fan-out handed
// since the last one get another turn (their next chunk, or the coroutine
// takes over to wait for the window).
void Session::follow_handed_chunks() {
    for (auto& [id, stream] : streams_) {
        if (stream->feed == Feed::handed && stream->parked != nullptr) {
            stream->feed = Feed::parked;
            stream->parked->follow_up();
        }
    }
}

// The payload is not copied here: send_data() adds it to the output, as a
// reference to the chunk.
ssize_t Session::read_body(Stream& stream, std::size_t length, std::uint32_t* flags) noexcept {
    if (stream.pending) {
        const std::size_t left = stream.pending->size() - stream.offset;
        const std::size_t n = std::min(length, left);
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        if (n == left && stream.end_of_body) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    }
    if (stream.end_of_body) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    // nghttp2 never resumes a deferred stream by itself: resume() does.
    stream.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
}

ssize_t Session::send_bytes(std::span<const unsigned char> bytes) {
    if (output_ == nullptr || output_->size() >= output_limit_) {
        return NGHTTP2_ERR_WOULDBLOCK;  // nghttp2 keeps them for the next call
    }
    output_->copy(bytes);
    return static_cast<ssize_t>(bytes.size());
}

// The frame goes out whole, now: its stream may be gone by a later call, and
// with it the chunk the payload comes from. The output keeps the chunk.
int Session::send_data(Stream& stream, std::span<const unsigned char> frame_head,
                       std::size_t length, std::size_t padding) {
    if (output_ == nullptr || !stream.pending || stream.offset + length > stream.pending->size()) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    output_->copy(frame_head);
    static constexpr std::array<unsigned char, 256> zeros{};
    if (padding > 0) {
        const auto pad_length = static_cast<unsigned char>(padding - 1);
        output_->copy(std::span<const unsigned char>(&pad_length, 1));
    }
    output_->share(stream.pending, stream.offset, length);
    if (padding > 1) {
        output_->copy(std::span<const unsigned char>(zeros.data(), padding - 1));
    }
    stream.offset += length;
    if (stream.offset == stream.pending->size()) {
        stream.pending.reset();
        stream.offset = 0;
    }
    // The window moved: a coroutine that hands the body fetches the next
    // chunk, or waits afresh for the rest of this one. A parked stream is
    // followed up once produce() is over.
    if (stream.feed == Feed::coroutine) {
        stream.wake.notify(window_moved);
    }
    return output_->size() >= output_limit_ ? NGHTTP2_ERR_PAUSE : 0;
}

}  // namespace live::http::http2
