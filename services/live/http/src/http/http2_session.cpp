#include "http/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/call_handler.hpp"
#include "http/delivery/loop_fanout.hpp"
#include "http/wire_fields.hpp"
#include "log/log.hpp"

namespace live::http::http2 {

namespace asio = boost::asio;

struct Session::Stream {
    Stream(std::int32_t id_, const asio::any_io_executor& executor) : id(id_), consumed(executor) {}

    std::int32_t id;
    Request request;
    std::size_t header_list_size = 0;
    std::uint64_t body_size = 0;
    unsigned rejection = 0;  // 431 or 413 answered instead of calling the handler

    bool ready = false;         // arrived whole (or rejected), waiting to start
    bool started = false;       // counted in active_
    bool closed = false;        // closed by nghttp2 or by the end of the connection
    bool task_running = false;  // its coroutine has not finished

    // The body chunk being handed to nghttp2; the coroutine pulls the next
    // one only once this one has been taken, so each stream buffers at most
    // one chunk and flow control reaches back to the body.
    Chunk pending;
    std::size_t offset = 0;
    bool end_of_body = false;
    bool deferred = false;  // nghttp2 was told NGHTTP2_ERR_DEFERRED and waits for a resume
    asio::steady_timer consumed;
    // Set while the stream waits with its loop's fan-out.
    ParkedStream* parked = nullptr;

    asio::cancellation_signal cancel;
};

// A stream whose body is fed by a shared source waits with its loop's fan-out
// while its body has nothing new: ready() hands each new chunk to nghttp2 from
// the loop, without resuming the stream's coroutine. The coroutine is woken
// only for what the fan-out does not handle: the end of the body, a failure,
// or a chunk that the client's window holds (to wait for it with the write
// timeout).
class Session::ParkedStream final : public LoopFanout::Parked {
  public:
    ParkedStream(Session& session, Stream& stream, BodyStream& body, LoopFanout& fanout)
        : session_(session), stream_(stream), body_(body), fanout_(fanout) {}

    void ready() noexcept override {
        if (woken_) {
            return;
        }
        if (stream_.closed || stream_.pending) {
            wake(std::nullopt);
            return;
        }
        try {
            for (;;) {
                std::optional<Next<Chunk>> next = body_.poll();
                if (!next) {
                    return;
                }
                if (!std::holds_alternative<Chunk>(*next)) {
                    wake(std::move(next));
                    return;
                }
                Chunk& chunk = std::get<Chunk>(*next);
                if (!chunk || chunk->empty()) {
                    continue;
                }
                stream_.pending = std::move(chunk);
                stream_.offset = 0;
                session_.handed_.push_back(stream_.id);
                session_.resume_parked(stream_, fanout_);
                fanout_.written(*this);
                return;
            }
        } catch (...) {
            failure_ = std::current_exception();
            wake(std::nullopt);
        }
    }

    // Waits with the fan-out until it wakes the coroutine: the body's next
    // step (its end, a departure), or nothing (a chunk is pending, the stream
    // closed, or the wait was cancelled). Rethrows a failure of the body.
    asio::awaitable<std::optional<Next<Chunk>>> park(LoopFanout::Clock::time_point last_written) {
        woken_ = false;
        outcome_.reset();
        stream_.parked = this;
        fanout_.park(*this, last_written);
        stream_.consumed.expires_at(asio::steady_timer::time_point::max());
        co_await stream_.consumed.async_wait(asio::as_tuple(asio::use_awaitable));
        LoopFanout::unpark(*this);
        stream_.parked = nullptr;
        if (failure_) {
            std::rethrow_exception(std::exchange(failure_, nullptr));
        }
        co_return std::exchange(outcome_, std::nullopt);
    }

    void wake(std::optional<Next<Chunk>> outcome) noexcept {
        woken_ = true;
        outcome_ = std::move(outcome);
        LoopFanout::unpark(*this);
        stream_.consumed.cancel();
    }

  private:
    Session& session_;
    Stream& stream_;
    BodyStream& body_;
    LoopFanout& fanout_;
    bool woken_ = false;
    std::optional<Next<Chunk>> outcome_;
    std::exception_ptr failure_;
};

struct Session::StreamDone {
    std::shared_ptr<Session> session;
    Stream* stream;

    void operator()(const std::exception_ptr& error) const {
        log_unexpected(error, "stream failed");
        stream->task_running = false;
        if (stream->closed) {
            // Erased later: this handler runs inside the finishing coroutine,
            // whose cancellation state still lives in the stream's signal.
            asio::post(session->executor_,
                       [session = session, id = stream->id] { session->streams_.erase(id); });
        } else if (error) {
            // The coroutine ended without finishing its response.
            session->reset(*stream);
        }
    }
};

// nghttp2 callbacks: static trampolines that cast user_data once and never let
// an exception reach the C library.
struct Session::Callbacks {
    static Session& self(void* user_data) { return *static_cast<Session*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame,
                                void* user_data) noexcept {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            return 0;
        }
        try {
            Session& s = self(user_data);
            s.streams_.insert_or_assign(frame->hd.stream_id,
                                        std::make_unique<Stream>(frame->hd.stream_id, s.executor_));
            return 0;
        } catch (...) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
        }
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t, void* user_data) noexcept {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            return 0;  // trailers are not kept
        }
        try {
            Session& s = self(user_data);
            Stream* stream = s.find(frame->hd.stream_id);
            if (stream == nullptr || stream->rejection != 0) {
                return 0;
            }
            // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts (RFC 9113, 6.5.2).
            stream->header_list_size += namelen + valuelen + 32;
            if (stream->header_list_size > s.options_.header_limit) {
                stream->rejection = 431;
                stream->request = Request();
                return 0;
            }
            std::string_view n(reinterpret_cast<const char*>(name), namelen);
            std::string_view v(reinterpret_cast<const char*>(value), valuelen);
            if (n == ":method") {
                stream->request.method = v;
            } else if (n == ":path") {
                stream->request.target = v;
            } else if (!n.starts_with(':')) {
                stream->request.headers.add(n, v);
            }
            return 0;
        } catch (...) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame,
                             void* user_data) noexcept {
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
            return 0;
        }
        try {
            Session& s = self(user_data);
            Stream* stream = s.find(frame->hd.stream_id);
            if (stream == nullptr) {
                return 0;
            }
            bool head_rejected = frame->hd.type == NGHTTP2_HEADERS && stream->rejection != 0;
            if (head_rejected || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
                s.mark_ready(*stream);
            }
            return 0;
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                  const std::uint8_t*, std::size_t len, void* user_data) noexcept {
        try {
            Session& s = self(user_data);
            Stream* stream = s.find(stream_id);
            if (stream == nullptr || stream->ready) {
                return 0;
            }
            // The bytes are dropped; nghttp2 still returns their flow-control window.
            stream->body_size += len;
            if (stream->body_size > s.options_.body_limit) {
                stream->rejection = 413;
                s.mark_ready(*stream);
            }
            return 0;
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    // A rejected request whose client may still be sending (the rest of a
    // body too large, say): once the complete answer is out, the client is
    // asked to stop without error (RFC 9113 8.1), which closes the stream.
    // Submitted earlier, the reset would overtake the answer.
    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
                             void* user_data) noexcept {
        if (frame->hd.type != NGHTTP2_HEADERS || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
            return 0;
        }
        try {
            Stream* stream = self(user_data).find(frame->hd.stream_id);
            if (stream != nullptr && stream->rejection != 0 &&
                nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                          NGHTTP2_NO_ERROR);
            }
            return 0;
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                               void* user_data) noexcept {
        try {
            Session& s = self(user_data);
            if (Stream* stream = s.find(stream_id)) {
                s.stream_closed(*stream);
            }
            return 0;
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source,
                             void* user_data) noexcept {
        return self(user_data).read_body(*static_cast<Stream*>(source->ptr), length, data_flags);
    }

    static ssize_t send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                        void* user_data) noexcept {
        try {
            return self(user_data).send_bytes(std::span<const unsigned char>(data, length));
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* frame_head,
                         std::size_t length, nghttp2_data_source* source,
                         void* user_data) noexcept {
        try {
            return self(user_data).send_data(*static_cast<Stream*>(source->ptr),
                                             std::span<const unsigned char>(frame_head, 9), length,
                                             frame->data.padlen);
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }
};

void Session::SessionDeleter::operator()(nghttp2_session* session) const noexcept {
    nghttp2_session_del(session);
}

namespace {

struct CallbacksDeleter {
    void operator()(nghttp2_session_callbacks* c) const noexcept {
        nghttp2_session_callbacks_del(c);
    }
};

std::uint32_t clamp32(std::uint64_t v) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

Session::Session(asio::any_io_executor executor, Handler handler, const ServerOptions& options)
    : executor_(std::move(executor)),
      handler_(std::move(handler)),
      options_(options),
      output_ready_(executor_) {
    nghttp2_session_callbacks* raw_callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) {
        return;
    }
    std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(),
                                                            &Callbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(),
                                                         &Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(),
                                                              &Callbacks::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(),
                                                         &Callbacks::on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(),
                                                           &Callbacks::on_stream_close);
    nghttp2_session_callbacks_set_send_callback(callbacks.get(), &Callbacks::send);
    nghttp2_session_callbacks_set_send_data_callback(callbacks.get(), &Callbacks::send_data);

    nghttp2_session* raw_session = nullptr;
    if (nghttp2_session_server_new(&raw_session, callbacks.get(), this) != 0) {
        return;
    }
    session_.reset(raw_session);

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, clamp32(options_.header_limit)},
    };
    if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) !=
        0) {
        session_.reset();
    }
}

Session::~Session() = default;

Session::Stream* Session::find(std::int32_t id) noexcept {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

bool Session::receive(std::span<const unsigned char> bytes) {
    if (!session_ || connection_closed_) {
        return false;
    }
    ssize_t rv = nghttp2_session_mem_recv(session_.get(), bytes.data(), bytes.size());
    cancel_closed_streams();
    if (rv < 0) {
        LIVE_LOG_DEBUG("live::http", "http2 connection failed",
                       logging::text("error", nghttp2_strerror(static_cast<int>(rv))));
        return false;
    }
    return true;
}

bool Session::produce(FrameOutput& out, std::size_t limit) {
    if (!session_ || connection_closed_ || gave_up_ || failed_) {
        return false;
    }
    output_ = &out;
    output_limit_ = limit;
    int rv = nghttp2_session_send(session_.get());
    output_ = nullptr;
    cancel_closed_streams();
    follow_handed_chunks();
    if (rv != 0) {
        LIVE_LOG_DEBUG("live::http", "http2 connection failed",
                       logging::text("error", nghttp2_strerror(rv)));
        return false;
    }
    return true;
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
    // Progress: the stream's coroutine fetches the next chunk, or waits
    // afresh for the rest of this one. A parked stream's coroutine sleeps on:
    // produce() asks its fan-out side for the next chunk.
    if (stream.parked == nullptr) {
        stream.consumed.cancel();
    }
    return output_->size() >= output_limit_ ? NGHTTP2_ERR_PAUSE : 0;
}

void Session::follow_handed_chunks() {
    // ready() may hand the next chunks, which are followed after the next
    // produce(); the list's memory is kept for them, not freed every event.
    following_.swap(handed_);
    for (std::int32_t id : following_) {
        Stream* stream = find(id);
        if (stream == nullptr || stream->parked == nullptr) {
            continue;
        }
        // All sent: the next chunk, if the body has one (the frames go out
        // with the next produce()); still pending: the coroutine waits for
        // the client's window, with the write timeout.
        stream->parked->ready();
    }
    following_.clear();
}

void Session::give_up() noexcept {
    gave_up_ = true;
    wake_writer();
}

std::size_t Session::queued_frames() const noexcept {
    return session_ ? nghttp2_session_get_outbound_queue_size(session_.get()) : 0;
}

bool Session::finished() const {
    return !session_ || connection_closed_ || gave_up_ ||
           (nghttp2_session_want_read(session_.get()) == 0 &&
            nghttp2_session_want_write(session_.get()) == 0);
}

void Session::refuse_new_streams() noexcept {
    if (session_ && !connection_closed_) {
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

void Session::mark_ready(Stream& stream) {
    if (!stream.ready) {
        stream.ready = true;
        ready_.push_back(stream.id);
    }
}

void Session::stream_closed(Stream& stream) {
    if (stream.closed) {
        return;
    }
    stream.closed = true;
    if (stream.started) {
        --active_;
    }
    if (stream.task_running) {
        // Cancelled once nghttp2 has returned, so that no coroutine resumes
        // inside a callback.
        to_cancel_.push_back(stream.id);
    } else {
        streams_.erase(stream.id);
    }
}

void Session::cancel_closed_streams() noexcept {
    for (std::int32_t id : std::exchange(to_cancel_, {})) {
        if (Stream* stream = find(id); stream != nullptr && stream->task_running) {
            stream->cancel.emit(asio::cancellation_type::terminal);
        }
    }
}

void Session::close_all_streams() noexcept {
    connection_closed_ = true;
    std::vector<std::int32_t> running;
    for (auto it = streams_.begin(); it != streams_.end();) {
        Stream& stream = *it->second;
        stream.closed = true;
        if (stream.task_running) {
            running.push_back(stream.id);
            ++it;
        } else {
            it = streams_.erase(it);
        }
    }
    active_ = 0;
    to_cancel_.clear();
    for (std::int32_t id : running) {
        if (Stream* stream = find(id)) {
            stream->cancel.emit(asio::cancellation_type::terminal);
        }
    }
    output_ready_.cancel();
}

void Session::start_requests(const std::shared_ptr<Session>& session) {
    for (std::int32_t id : std::exchange(session->ready_, {})) {
        Stream* stream = session->find(id);
        if (stream == nullptr || stream->closed || stream->started) {
            continue;
        }
        stream->started = true;
        ++session->active_;
        if (stream->rejection != 0) {
            session->reject(*stream, stream->rejection);
            continue;
        }
        stream->task_running = true;
        asio::co_spawn(session->executor_, serve_stream(session, stream),
                       asio::bind_cancellation_slot(
                           stream->cancel.slot(),
                           asio::bind_executor(session->executor_, StreamDone{session, stream})));
    }
}

asio::awaitable<void> Session::serve_stream(std::shared_ptr<Session> self, Stream* stream) {
    bool head_request = stream->request.method == "HEAD";
    Response response = co_await call_handler(&self->handler_, std::move(stream->request));
    if (stream->closed) {
        co_return;
    }
    std::vector<Field> fields = wire_fields(response.headers, std::chrono::system_clock::now());

    if (!response.body.is_stream()) {
        std::string bytes = response.body.take_bytes();
        fields.emplace_back("content-length", std::to_string(bytes.size()));
        bool with_body = !head_request && !bytes.empty();
        if (with_body) {
            stream->pending = std::make_shared<const std::string>(std::move(bytes));
        }
        stream->end_of_body = true;
        self->submit(*stream, response.status, fields, with_body);
        co_return;
    }

    const bool gzip = response.headers.find("content-encoding") == "gzip";
    std::unique_ptr<BodyStream> body = response.body.take_stream();
    if (head_request) {
        body.reset();
        self->submit(*stream, response.status, fields, false);
        co_return;
    }
    self->submit(*stream, response.status, fields, true);
    const ObservedStream open(self->options_.observer, Protocol::http2, gzip);

    std::shared_ptr<LoopFanout> fanout = body->fanout();
    std::optional<ParkedStream> parked;
    if (fanout) {
        parked.emplace(*self, *stream, *body, *fanout);
    }
    LoopFanout::Clock::time_point last_written = LoopFanout::Clock::now();
    std::exception_ptr failure;
    try {
        for (;;) {
            while (stream->pending && !stream->closed) {
                // Woken by every byte the client's window lets out; a client
                // that lets nothing out for the write timeout holds the
                // chunk for good, and loses the connection.
                stream->consumed.expires_after(self->options_.write_timeout);
                auto [waited] =
                    co_await stream->consumed.async_wait(asio::as_tuple(asio::use_awaitable));
                if (!waited && stream->pending && !stream->closed) {
                    self->give_up();
                    co_return;
                }
                last_written = LoopFanout::Clock::now();
            }
            if (stream->closed) {
                co_return;
            }
            Next<Chunk> next;
            if (parked) {
                std::optional<Next<Chunk>> now = body->poll();
                if (!now) {
                    now = co_await parked->park(last_written);
                    if (stream->closed) {
                        co_return;
                    }
                    if (!now) {
                        continue;  // a chunk the fan-out handed waits for the window
                    }
                }
                next = std::move(*now);
            } else {
                next = co_await body->next();
            }
            if (stream->closed || std::holds_alternative<ClientGone>(next)) {
                co_return;
            }
            if (std::holds_alternative<BodyEnd>(next)) {
                break;
            }
            Chunk& chunk = std::get<Chunk>(next);
            if (!chunk || chunk->empty()) {
                continue;
            }
            stream->pending = std::move(chunk);
            stream->offset = 0;
            self->resume(*stream);
            last_written = LoopFanout::Clock::now();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    parked.reset();
    body.reset();
    if (failure) {
        if (stream->closed) {
            co_return;  // cancelled because the stream went away
        }
        log_unexpected(failure, "response body failed");
        self->reset(*stream);
        co_return;
    }
    stream->end_of_body = true;
    self->resume(*stream);
}

void Session::submit(Stream& stream, unsigned status, const std::vector<Field>& fields,
                     bool with_body) {
    if (stream.closed || connection_closed_) {
        return;
    }
    std::string status_text = std::to_string(status);
    static const std::string status_name = ":status";
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size() + 1);
    nva.push_back(make_nv(status_name, status_text));
    for (const Field& f : fields) {
        nva.push_back(make_nv(f.name, f.value));
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &Callbacks::read_body;
    // nghttp2 copies the name/value pairs before it returns.
    int rv = nghttp2_submit_response(session_.get(), stream.id, nva.data(), nva.size(),
                                     with_body ? &provider : nullptr);
    if (rv != 0) {
        LIVE_LOG_DEBUG("live::http", "http2 response not submitted",
                       logging::text("error", nghttp2_strerror(rv)));
        reset(stream);
    }
    wake_writer();
}

void Session::reject(Stream& stream, unsigned status) {
    std::vector<Field> fields = wire_fields(Headers{}, std::chrono::system_clock::now());
    fields.emplace_back("content-length", "0");
    submit(stream, status, fields, false);
}

void Session::resume(Stream& stream) {
    if (stream.closed || connection_closed_) {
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
void Session::resume_parked(Stream& stream, LoopFanout& fanout) {
    if (direct_ == nullptr || !fanout.in_turn()) {
        resume(stream);
        return;
    }
    if (stream.closed || connection_closed_) {
        return;
    }
    if (stream.deferred) {
        stream.deferred = false;
        nghttp2_session_resume_data(session_.get(), stream.id);
    }
    fanout.defer(*this);
}

void Session::run() noexcept {
    if (direct_ == nullptr || direct_unwritten_) {
        wake_writer();  // the writer is awake, or has frames to send first
        return;
    }
    // An event fits in one batch; a larger burst (an "initial" that the
    // client's window lets out, say) is left to the writer after a few.
    constexpr int batches = 4;
    try {
        for (int batch = 0; batch < batches; ++batch) {
            output_buffer_.clear();
            if (!produce(output_buffer_, write_batch)) {
                failed_ = true;
                wake_writer();
                return;
            }
            if (output_buffer_.empty()) {
                if (active_ == 0 || finished()) {
                    wake_writer();  // the writer keeps the idle deadline and ends the connection
                }
                return;
            }
            boost::system::error_code ec;
            const std::size_t written = direct_->write_now(output_buffer_.buffers(), ec);
            if (ec || written < output_buffer_.size()) {
                // The socket is full (or broken): the writer sends the rest,
                // waiting with the write timeout, or meets the error.
                direct_written_ = ec ? 0 : written;
                direct_unwritten_ = true;
                wake_writer();
                return;
            }
        }
        output_buffer_.clear();
        wake_writer();
    } catch (...) {
        failed_ = true;
        wake_writer();
    }
}

bool Session::take_unwritten(std::size_t& written) noexcept {
    if (!direct_unwritten_) {
        return false;
    }
    written = std::exchange(direct_written_, 0);
    direct_unwritten_ = false;
    return true;
}

void Session::reset(Stream& stream) {
    if (stream.closed || connection_closed_) {
        return;
    }
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    wake_writer();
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

}  // namespace live::http::http2
