/*
 * Drives an HTTP/2 client connection over a loopback socket: nghttp2 does the framing, this code
 * moves the bytes. request and reset only queue frames; flush sends them, and receive feeds what
 * arrives to nghttp2, whose callbacks fill the record of each stream. Nothing runs in the
 * background, so the caller has to flush, pump or run_until for anything to progress. Once close
 * or a failed send, read or parse has set ended_, flush and receive return false.
 */
#include "test_support/h2_client.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace live::test {

std::string H2Client::Stream::body() const {
    std::string all;
    for (const std::string& piece : pieces) {
        all += piece;
    }
    return all;
}

// nghttp2's callbacks: each finds the client in `user` and records what
// arrived for its stream. Nothing here throws.
struct H2Client::Callbacks {
    static H2Client& self(void* user) { return *static_cast<H2Client*>(user); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                         std::uint8_t, void* user) {
        const std::string_view n(reinterpret_cast<const char*>(name), name_size);
        std::string v(reinterpret_cast<const char*>(value), value_size);
        Stream& stream = self(user).streams_[frame->hd.stream_id];
        // The status gets its own field, and a later one replaces it: an interim 103 gives way to
        // the final 200. Trailers come through this callback too and join the headers.
        if (n == ":status") {
            stream.status = std::atoi(v.c_str());
        } else {
            stream.headers.emplace_back(n, std::move(v));
        }
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                       const std::uint8_t* data, std::size_t size, void* user) {
        H2Client& client = self(user);
        // Counted even when bodies are not kept, so a large body can be measured without storing
        // it.
        client.streams_[stream_id].body_bytes += size;
        if (client.keep_bodies_) {
            // nghttp2 may deliver one DATA frame in several chunks; they gather here until
            // on_frame sees the whole frame.
            client.frames_[stream_id].append(reinterpret_cast<const char*>(data), size);
        }
        return 0;
    }

    // Once a frame is whole: a DATA frame's bytes become one piece.
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        H2Client& client = self(user);
        const std::int32_t id = frame->hd.stream_id;
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            client.goaway_ = true;
        }
        if (frame->hd.type == NGHTTP2_DATA) {
            if (auto it = client.frames_.find(id); it != client.frames_.end()) {
                if (!it->second.empty()) {
                    client.streams_[id].pieces.push_back(std::move(it->second));
                }
                client.frames_.erase(it);
            }
        }
        // Either frame type can end the response: HEADERS when there is no body or after trailers,
        // DATA otherwise. A stream that is reset gets closed without becoming complete.
        if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            client.streams_[id].complete = true;
        }
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                        void* user) {
        Stream& stream = self(user).streams_[stream_id];
        stream.closed = true;
        stream.error_code = error_code;
        return 0;
    }
};

namespace {

// Sends the bytes left of a request's open body, then defers for ever.
ssize_t read_open_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                       std::size_t length, std::uint32_t*, nghttp2_data_source* source, void*) {
    // A reference into the client's map, so the subtraction below carries over to the next call.
    // With 100000 bytes left and a length of 16384, six calls fill the buffer, the seventh gives
    // 1696 and the eighth defers.
    auto& left = (*static_cast<std::map<std::int32_t, std::size_t>*>(source->ptr))[stream_id];
    if (left == 0) {
        // The end-of-data flag is not set at any point, so END_STREAM is not sent and the request
        // stays open.
        return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, left);
    std::memset(buf, 'b', n);
    left -= n;
    return static_cast<ssize_t>(n);
}

}  // namespace

H2Client::H2Client(std::uint16_t port, H2Options options)
    : socket_(port, SocketOptions{options.receive_buffer, {}, {}}),
      keep_bodies_(options.keep_bodies),
      session_(make_h2_client_session(
          {&Callbacks::on_header, &Callbacks::on_data, &Callbacks::on_frame, &Callbacks::on_close},
          this)) {
    nghttp2_session* session = session_.get();
    if (options.window) {
        // The setting governs each stream's window only. The connection has a window of its own,
        // changed through stream 0 below; left at its default, it could be the tighter limit.
        const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
                                            static_cast<std::uint32_t>(*options.window)};
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &window, 1);
        nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, *options.window);
    } else {
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    // This first flush sends the client preface and the SETTINGS frame queued above, which has to
    // come before any request.
    if (!flush()) {
        throw std::runtime_error("sending the connection preface failed");
    }
}

H2Client::~H2Client() = default;

void H2Client::close() {
    socket_.close();
    ended_ = true;
}

std::int32_t H2Client::request(const std::string& method, const std::string& path,
                               const HeaderList& headers, std::optional<std::size_t> open_body) {
    // HTTP/2 requires the pseudo-headers to come before the ordinary ones, so the caller's headers
    // are appended.
    HeaderList all = {
        {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
    all.insert(all.end(), headers.begin(), headers.end());
    // The entries point into the strings of `all`, which is therefore complete before this is
    // filled. nghttp2 copies names and values on submit, so both may go when the method returns.
    std::vector<nghttp2_nv> nva;
    nva.reserve(all.size());
    for (auto& [name, value] : all) {
        nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                       reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                       NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider body{};
    body.source.ptr = &body_left_;
    body.read_callback = &read_open_body;
    // Without a body provider the HEADERS frame itself carries END_STREAM. A negative result is an
    // nghttp2 error and leaves no record behind.
    const std::int32_t id = nghttp2_submit_request(session_.get(), nullptr, nva.data(), nva.size(),
                                                   open_body ? &body : nullptr, nullptr);
    if (id > 0) {
        streams_[id];
        if (open_body) {
            // Setting this after the submit is early enough: the body is first read when flush
            // runs.
            body_left_[id] = *open_body;
        }
    }
    return id;
}

void H2Client::reset(std::int32_t stream_id) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
}

std::uint32_t H2Client::remote_setting(int id) const {
    return nghttp2_session_get_remote_settings(session_.get(),
                                               static_cast<nghttp2_settings_id>(id));
}

bool H2Client::flush() {
    while (!ended_) {
        const std::uint8_t* data = nullptr;
        // The bytes belong to nghttp2 and are valid only until the next call, so they are sent in
        // full before the loop goes on. Zero means nothing is left to send.
        const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
        if (n == 0) {
            break;
        }
        if (n < 0 || !socket_.is_open() ||
            !socket_.send(std::string_view(reinterpret_cast<const char*>(data),
                                           static_cast<std::size_t>(n)))) {
            ended_ = true;
        }
    }
    return !ended_;
}

bool H2Client::receive(std::chrono::milliseconds wait) {
    if (ended_) {
        return false;
    }
    std::optional<std::string> in = socket_.receive(wait);
    // No value means the connection has ended. A timeout gives an empty string, which nghttp2
    // accepts as no input.
    if (!in ||
        nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(in->data()),
                                 in->size()) < 0) {
        ended_ = true;
    }
    return !ended_;
}

bool H2Client::pump(std::chrono::milliseconds wait) {
    return receive(wait) && flush();
}

bool H2Client::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + limit;
    for (;;) {
        // Flushing first sends requests queued before the call, as well as the acknowledgements
        // and window updates caused by the last receive. If the connection has ended, `done` still
        // decides, as earlier bytes may have satisfied it.
        if (!flush()) {
            return done();
        }
        if (done()) {
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // Waiting 50 ms at most has `done` checked again regularly, even when it depends on
        // something other than this connection.
        if (!receive(std::min(left, std::chrono::milliseconds(50)))) {
            return done();
        }
    }
}

bool H2Client::run_until_closed(const std::vector<std::int32_t>& ids,
                                std::chrono::milliseconds limit) {
    return run_until(
        [&] {
            // An id without a record gets a fresh one here and is waited for like an open stream.
            return std::all_of(ids.begin(), ids.end(),
                               [this](std::int32_t id) { return streams_[id].closed; });
        },
        limit);
}

}  // namespace live::test
