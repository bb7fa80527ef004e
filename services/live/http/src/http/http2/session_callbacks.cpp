// nghttp2's side of the session: the C callbacks through which it hands over
// what the client sent and asks for what to send, the session's set-up, and
// the responses submitted to it.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "http/http2/session.hpp"
#include "log/log.hpp"

namespace live::http::http2 {

namespace asio = boost::asio;

// nghttp2 callbacks: static trampolines that cast user_data once and never let
// an exception reach the C library.
struct Session::Callbacks {
    // `user_data` is the `this` that the constructor gives nghttp2_session_server_new(). A Session
    // can be neither copied nor moved, so the raw pointer holds for as long as session_ does.
    static Session& self(void* user_data) { return *static_cast<Session*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame,
                                void* user_data) noexcept {
        // Trailers also arrive as HEADERS, under another category. Let through, they would make
        // insert_or_assign() below replace the Stream of a request still in progress.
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
            // Once a request is rejected its further fields are skipped, so the request emptied
            // below stays empty and the size stops growing.
            if (stream == nullptr || stream->rejection != 0) {
                return 0;
            }
            // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts (RFC 9113, 6.5.2).
            stream->header_list_size += namelen + valuelen + 32;
            // Each field costs 32 bytes on top of its text: `:method` with `GET` counts 7 + 3 + 32
            // = 42. A list of exactly header_limit bytes still passes.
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
                // Other pseudo-header fields, such as `:scheme` and `:authority`, match no branch
                // and are dropped, so the handler does not find them among the headers.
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
            // A request rejected for its header is complete as soon as its header block is,
            // without waiting for END_STREAM: start_requests() can then answer while the body is
            // still arriving. Completing a stream twice is harmless, as transition() ignores the
            // event unless the stream is still receiving.
            bool head_rejected = frame->hd.type == NGHTTP2_HEADERS && stream->rejection != 0;
            if (head_rejected || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
                s.transition(*stream, StreamEvent::complete);
            }
            return 0;
        } catch (...) {
            // Unlike the temporal failure above, this ends the whole connection:
            // nghttp2_session_mem_recv() returns an error, which receive() turns into a protocol
            // Stop.
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                  const std::uint8_t*, std::size_t len, void* user_data) noexcept {
        try {
            Session& s = self(user_data);
            Stream* stream = s.find(stream_id);
            // Data may go on arriving for a stream already rejected and answered, or already
            // erased. Neither is counted.
            if (stream == nullptr || stream->state != StreamState::receiving) {
                return 0;
            }
            // The bytes are dropped; nghttp2 still returns their flow-control window.
            stream->body_size += len;
            // With a body_limit of 1000, chunks of 600 and 500 bytes make 1100, so the second one
            // sets 413 and completes the request before its END_STREAM. start_requests() sees the
            // rejection and answers without calling the handler.
            if (stream->body_size > s.options_.body_limit) {
                stream->rejection = 413;
                s.transition(*stream, StreamEvent::complete);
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
        // reject() submits its answer without a body, so the HEADERS frame itself carries
        // END_STREAM and is the complete answer.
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
                // Do not touch `stream` after this call: unless a coroutine is serving it,
                // transition() erases it here. A stream being served is marked closing instead,
                // and cancel_closed_streams() cancels its coroutine once nghttp2 has returned to
                // receive() or produce().
                s.transition(*stream, StreamEvent::closed);
            }
            return 0;
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source,
                             void* user_data) noexcept {
        // `source->ptr` is the Stream that submit() stored in the provider. The buffer nghttp2
        // offers is left unused: the session's read_body() reports a length and flags, and the
        // payload follows through send_data(). It is noexcept, so no try block is needed.
        return self(user_data).read_body(*static_cast<Stream*>(source->ptr), length, data_flags);
    }

    // Takes the frames nghttp2 serializes itself: control frames, HEADERS, and the empty DATA
    // frame that just ends a body. DATA with a payload goes through send_data() below.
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
            // An HTTP/2 frame header is 9 bytes long. `padlen` includes the Pad Length byte
            // itself: for a padlen of 10, the session writes a byte of value 9, the payload, then
            // 9 zeros.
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

// A plain cast would wrap: 4294967296 would become 0 and announce that no header is accepted,
// where this gives 4294967295.
std::uint32_t clamp32(std::uint64_t v) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// The result points into both strings, so they must outlive the submit call; a temporary would
// leave it dangling. The const_cast is there because nghttp2_nv has non-const pointers, though
// nghttp2 does not write through them.
nghttp2_nv make_nv(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// A failure of nghttp2 here does not throw: it leaves session_ null, so ok() is false and
// receive() and produce() return a not_set_up Stop.
Session::Session(asio::any_io_executor executor, Handler handler, const ServerOptions& options)
    : executor_(std::move(executor)),
      handler_(std::move(handler)),
      options_(options),
      output_ready_(executor_) {
    nghttp2_session_callbacks* raw_callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) {
        return;
    }
    // Frees the callbacks object on every way out. nghttp2_session_server_new() copies its
    // contents, so the session does not need it afterwards.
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
    // Required because read_body() sets NGHTTP2_DATA_FLAG_NO_COPY, which makes nghttp2 leave
    // writing the payload to this callback.
    nghttp2_session_callbacks_set_send_data_callback(callbacks.get(), &Callbacks::send_data);

    nghttp2_session* raw_session = nullptr;
    if (nghttp2_session_server_new(&raw_session, callbacks.get(), this) != 0) {
        return;
    }
    session_.reset(raw_session);

    // The header limit is advice to the client, so on_header() still enforces it. HTTP/2 has no
    // setting for the body limit, which on_data_chunk_recv() checks.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, clamp32(options_.header_limit)},
    };
    // This queues the SETTINGS frame, which the first produce() sends. It must come before any
    // other submission, because a server's first frame has to be SETTINGS.
    if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) !=
        0) {
        session_.reset();
    }
}

Session::~Session() = default;

void Session::submit(Stream& stream, unsigned status, const std::vector<Field>& fields,
                     bool with_body) {
    // The client may have closed the stream while the handler was working; the response is then
    // dropped silently.
    if (stream.closed() || !open()) {
        return;
    }
    std::string status_text = std::to_string(status);
    static const std::string status_name = ":status";
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size() + 1);
    // HTTP/2 requires pseudo-header fields to come before the regular ones, so `:status` goes
    // first.
    nva.push_back(make_nv(status_name, status_text));
    for (const Field& f : fields) {
        nva.push_back(make_nv(f.name, f.value));
    }
    nghttp2_data_provider provider{};
    // nghttp2 copies the provider but keeps this pointer until the stream closes. streams_ owns
    // each Stream through a unique_ptr, so changes to the map do not move it.
    provider.source.ptr = &stream;
    provider.read_callback = &Callbacks::read_body;
    // nghttp2 copies the name/value pairs before it returns.
    int rv = nghttp2_submit_response(session_.get(), stream.id, nva.data(), nva.size(),
                                     with_body ? &provider : nullptr);
    if (rv != 0) {
        LIVE_LOG_DEBUG("live::http", "http2 response not submitted",
                       logging::text("error", nghttp2_strerror(rv)));
        // The caller gets no error back: the client sees RST_STREAM, and the stream's close then
        // comes through on_stream_close().
        reset(stream);
    }
    // Submitting just queues the frames. The writer may be asleep in wait_for_output() and would
    // not notice them without this.
    wake_writer();
}

}  // namespace live::http::http2
