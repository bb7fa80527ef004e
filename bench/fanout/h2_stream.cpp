/*
 * Runs one event-stream GET over HTTP/2 as an nghttp2 client session, leaving the socket's reads
 * and readiness to the caller. The constructor only queues the settings, the window and the
 * request, which start to leave with the first call of send. receive hands incoming bytes to
 * nghttp2, whose callbacks pass the stream's DATA to the caller's decoder and so fill the caller's
 * events. Receiving can queue frames of nghttp2's own, such as acknowledgements, so send is needed
 * after it as well. The first failure stays in error_, and both calls return false from then on.
 */
#include "h2_stream.hpp"

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace fanout {

namespace {

// The connection's and the stream's receive windows: far more than a client
// ever holds unread, so the server is never throttled by flow control.
constexpr std::int32_t receive_window = 16 * 1024 * 1024;

std::string_view text_of(const std::uint8_t* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace

// nghttp2's callbacks: each finds the stream in `user`. A failure is noted in
// error_ and stops the session (NGHTTP2_ERR_CALLBACK_FAILURE).
struct H2Stream::Callbacks {
    // The session keeps the address it got in the constructor, so the H2Stream must not move while
    // the session exists.
    static H2Stream& self(void* user) { return *static_cast<H2Stream*>(user); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                         std::uint8_t, void* user) {
        H2Stream& stream = self(user);
        if (frame->hd.stream_id != stream.stream_id_) {
            return 0;
        }
        const std::string_view n = text_of(name, name_size);
        const std::string_view v = text_of(value, value_size);
        if (n == ":status") {
            if (v != "200") {
                stream.fail("status " + std::string(v));
                return NGHTTP2_ERR_CALLBACK_FAILURE;
            }
            // Opens the way for on_data, which refuses DATA until a 200 has been seen.
            stream.response_ok_ = true;
        } else if (n == "content-encoding" && v != "identity") {
            stream.fail("the response is compressed (" + std::string(v) + ") unasked");
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                       const std::uint8_t* data, std::size_t size, void* user) {
        H2Stream& stream = self(user);
        if (stream_id != stream.stream_id_) {
            return 0;
        }
        if (!stream.response_ok_) {
            stream.fail("DATA before the response head");
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        // decoder_ and events_ are set at this point: nghttp2 reports DATA only from within
        // nghttp2_session_mem_recv, which receive calls between setting and clearing them.
        if (!stream.decoder_->feed(text_of(data, size), *stream.events_)) {
            stream.fail(stream.decoder_->error());
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        H2Stream& stream = self(user);
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            stream.fail("GOAWAY from the server (error code " +
                        std::to_string(frame->goaway.error_code) + ")");
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        // A regular end is a failure too, since the event stream is meant to go on. The payload of
        // a last DATA frame has been through on_data by now, so its events are not lost.
        if (frame->hd.stream_id == stream.stream_id_ &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
            (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
            stream.fail("the server ended the stream");
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                        void* user) {
        H2Stream& stream = self(user);
        if (stream_id == stream.stream_id_) {
            stream.fail("the stream closed (error code " + std::to_string(error_code) + ")");
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }
};

H2Stream::H2Stream(std::uint16_t port, const std::string& path, const std::string& last_event_id)
    : session_(live::test::make_h2_client_session(
          {&Callbacks::on_header, &Callbacks::on_data, &Callbacks::on_frame, &Callbacks::on_close},
          this)) {
    nghttp2_session* session = session_.get();

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(receive_window)},
    };
    // The same request as HTTP/1.1's plain variant: no accept-encoding.
    std::vector<std::pair<std::string, std::string>> headers = {
        {":method", "GET"},
        {":scheme", "http"},
        {":authority", "127.0.0.1:" + std::to_string(port)},
        {":path", path},
        {"accept", "text/event-stream"},
        {"cache-control", "no-cache"},
        {"origin", "http://localhost:8080"},
    };
    if (!last_event_id.empty()) {
        headers.emplace_back("last-event-id", last_event_id);
    }
    // The entries point into the strings of headers, so they are filled in once no more headers
    // will be added. Without the no-copy flags nghttp2 copies names and values on submission, so
    // both vectors may go when the constructor returns.
    std::vector<nghttp2_nv> request(headers.size());
    for (std::size_t i = 0; i < headers.size(); ++i) {
        auto& [name, value] = headers[i];
        request[i] = {reinterpret_cast<std::uint8_t*>(name.data()),
                      reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
    }
    int rv = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (rv == 0) {
        // The connection's window is not a setting: it grows by a WINDOW_UPDATE.
        rv = nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, receive_window);
    }
    if (rv == 0) {
        // Gives the new stream's id, or a negative error code that the next line puts into rv.
        // With no data provider the request has no body.
        stream_id_ = nghttp2_submit_request(session, nullptr, request.data(), request.size(),
                                            nullptr, nullptr);
        rv = stream_id_ < 0 ? stream_id_ : 0;
    }
    if (rv != 0) {
        throw std::runtime_error(std::string("nghttp2, queueing the request: ") +
                                 nghttp2_strerror(rv));
    }
}

H2Stream::~H2Stream() = default;

// Keeps the first reason. For a 503, on_header notes "status 503"; nghttp2 then returns its
// callback error, and the call of fail in receive changes nothing. The result is false so that
// callers can return it directly.
bool H2Stream::fail(std::string reason) {
    if (error_.empty()) {
        error_ = std::move(reason);
    }
    return false;
}

bool H2Stream::receive(std::string_view bytes, StreamDecoder& decoder, std::vector<Event>& events) {
    if (!error_.empty()) {
        return false;
    }
    decoder_ = &decoder;
    events_ = &events;
    const ssize_t read = nghttp2_session_mem_recv(
        session_.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    decoder_ = nullptr;
    events_ = nullptr;
    if (read < 0) {
        return fail(std::string("nghttp2: ") + nghttp2_strerror(static_cast<int>(read)));
    }
    return error_.empty();
}

bool H2Stream::send(int fd) {
    if (!error_.empty()) {
        return false;
    }
    for (;;) {
        // Bytes left over from the last call go before anything new from nghttp2, or frames would
        // be torn apart. A true result can still leave bytes in unsent_, which wait for another
        // call.
        std::string_view out = unsent_;
        if (out.empty()) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
            if (n < 0) {
                return fail(std::string("nghttp2: ") + nghttp2_strerror(static_cast<int>(n)));
            }
            if (n == 0) {
                return true;
            }
            out = text_of(data, static_cast<std::size_t>(n));
        }
        ssize_t sent = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                return fail(std::string("send: ") + std::strerror(errno));
            }
            sent = 0;
        }
        const auto taken = static_cast<std::size_t>(sent);
        // If 40 of 100 bytes go out, 60 stay for the next call. out may itself view unsent_, so
        // the rest becomes a new string before unsent_ is overwritten.
        if (taken < out.size()) {
            // What nghttp2 handed out is valid until its next call only.
            unsent_ = std::string(out.substr(taken));
            return true;
        }
        unsent_.clear();
    }
}

}  // namespace fanout
