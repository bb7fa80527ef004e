/*
 * Drives an nghttp2 client session over a blocking loopback socket, all on the caller's thread.
 * Requests and resets are only queued in the session; run_until() sends them through flush(), then
 * feeds received bytes back into the session. While it does so, nghttp2 calls the static
 * callbacks, which file status, headers, body and closing under the stream's id in streams_.
 * Conditions passed to run_until() read that map, so a test queues its requests first, then runs,
 * then looks at the results.
 */
#include "http_test_h2_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>

#include <stdexcept>

namespace live::http::test {

// Returns the first match and compares exactly, so ask in lower case, as HTTP/2 sends names. The
// status is not in this list; on_header keeps it apart.
std::optional<std::string> H2Client::StreamResult::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) {
            return v;
        }
    }
    return std::nullopt;
}

// nghttp2 takes plain function pointers, hence static members; the user pointer is the `this`
// given to the session at construction, so the client has to stay at one address.
struct H2Client::Callbacks {
    static H2Client& self(void* user) { return *static_cast<H2Client*>(user); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t, void* user) {
        std::string n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        // Trailers and fields of interim responses land in the same list, while a later :status
        // overwrites the earlier one.
        StreamResult& s = self(user).streams_[frame->hd.stream_id];
        if (n == ":status") {
            s.status = std::stoi(v);
        } else {
            s.headers.emplace_back(std::move(n), std::move(v));
        }
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t len, void* user) {
        self(user).streams_[id].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
        StreamResult& s = self(user).streams_[id];
        s.closed = true;
        s.error_code = error_code;
        return 0;
    }
};

H2Client::H2Client(std::uint16_t port) : session_(nullptr, &nghttp2_session_del) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("connect failed");
    }
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::on_close);
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new(&session, callbacks, this);
    // The session keeps its own copy of the callback table, so this one can go at once.
    nghttp2_session_callbacks_del(callbacks);
    session_.reset(session);
    // HTTP/2 has the client open with SETTINGS. This only queues the frame; the first flush sends
    // it.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2Client::~H2Client() {
    close();
}

void H2Client::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second call, such as the destructor's, do nothing, and tells run_until that the
        // connection is over.
        fd_ = -1;
    }
}

namespace {

// Sends the bytes left for the stream, then defers for ever.
ssize_t read_open_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                       std::size_t length, std::uint32_t*, nghttp2_data_source* source, void*) {
    auto& left = (*static_cast<std::map<std::int32_t, std::size_t>*>(source->ptr))[stream_id];
    if (left == 0) {
        // nghttp2 leaves a deferred stream alone until it is resumed, which nothing here does. As
        // the EOF flag is never set either, END_STREAM is not sent. A body of 20000 bytes with a
        // length of 16384 goes out as 16384, then 3616, then defers.
        return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, left);
    std::memset(buf, 'b', n);
    left -= n;
    return static_cast<ssize_t>(n);
}

}  // namespace

std::int32_t H2Client::request(const std::string& method, const std::string& path,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               std::optional<std::size_t> open_body) {
    // Pseudo-header fields must come before the regular ones.
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
    all.insert(all.end(), headers.begin(), headers.end());
    std::vector<nghttp2_nv> nva;
    // The entries point into the strings of `all`, so it must not change until the submit call has
    // copied them.
    for (auto& [n, v] : all) {
        nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                       reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                       NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider body{};
    body.source.ptr = &body_left_;
    body.read_callback = &read_open_body;
    // Without a body provider, END_STREAM goes out with the headers. The provider is read only
    // while sending, so filling body_left_ afterwards is early enough.
    std::int32_t id = nghttp2_submit_request(session_.get(), nullptr, nva.data(), nva.size(),
                                             open_body ? &body : nullptr, nullptr);
    // Creates the entry, so the stream counts as open before any answer arrives.
    streams_[id];
    if (open_body) {
        body_left_[id] = *open_body;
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
    for (;;) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        // send() may take only part of the block, and `data` stays valid only until the next
        // mem_send call. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
        // would end the test process.
        for (ssize_t sent = 0; sent < n;) {
            ssize_t w = ::send(fd_, data + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
            if (w <= 0) {
                return false;
            }
            sent += w;
        }
    }
}

bool H2Client::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Flushing comes before the check of done(), so queued frames leave even when the
        // condition already holds. After the connection has ended, the result is still whatever
        // done() says.
        if (fd_ < 0 || ended_ || !flush()) {
            ended_ = true;
            return done();
        }
        if (done()) {
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 50 ms at a time, so that done() is asked again even when no bytes arrive.
        // With 120 ms left the waits are 50, 50 and 20.
        if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50))) <= 0) {
            continue;
        }
        std::uint8_t buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0 ||
            nghttp2_session_mem_recv(session_.get(), buf, static_cast<std::size_t>(n)) < 0) {
            ended_ = true;
            return done();
        }
    }
}

bool H2Client::run_until_closed(const std::vector<std::int32_t>& ids) {
    return run_until([&] {
        for (std::int32_t id : ids) {
            // An id that was never requested gets a fresh, open entry here and holds the wait
            // until its limit.
            if (!streams_[id].closed) {
                return false;
            }
        }
        return true;
    });
}

}  // namespace live::http::test
