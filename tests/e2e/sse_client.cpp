#include "sse_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

namespace live::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// A connected loopback socket, closed on destruction.
class Socket {
  public:
    Socket(std::uint16_t port, int receive_buffer) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            throw std::runtime_error("socket failed");
        }
        if (receive_buffer > 0) {
            // Before connect, so that the window offered in the handshake is small too.
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close();
            throw std::runtime_error("connect failed");
        }
    }
    ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }

    bool send_all(const std::uint8_t* data, std::size_t size) {
        for (std::size_t sent = 0; sent < size;) {
            const ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Waits up to `wait` for bytes; appends what one read gives. Nothing when
    // no byte came in time; false inside when the peer closed or failed.
    std::optional<bool> receive(std::string& into, std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            return std::nullopt;
        }
        std::array<char, 65536> buffer;
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            return false;
        }
        into.append(buffer.data(), static_cast<std::size_t>(n));
        return true;
    }

  private:
    int fd_ = -1;
};

std::chrono::milliseconds slice_of(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(50));
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// HTTP/1.1 on a raw socket. The response is parsed as it arrives: the head,
// then the body by its framing (chunked, content-length, or up to the close).
class Http1Client final : public Client {
  public:
    Http1Client(std::uint16_t port, const std::string& method, const std::string& path,
                const HeaderList& headers, ClientOptions options)
        : socket_(port, options.receive_buffer), head_request_(method == "HEAD") {
        std::string request = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
        for (const auto& [name, value] : headers) {
            request += name + ": " + value + "\r\n";
        }
        request += "\r\n";
        if (!socket_.send_all(reinterpret_cast<const std::uint8_t*>(request.data()),
                              request.size())) {
            throw std::runtime_error("sending the request failed");
        }
    }

    bool read_until(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
        const auto until = Clock::now() + limit;
        for (;;) {
            parse();
            if (done()) {
                return true;
            }
            if (ended_ || Clock::now() >= until) {
                return done();
            }
            std::optional<bool> got = socket_.receive(in_, slice_of(until));
            if (got && !*got) {
                ended_ = true;
                parse();
                if (state_ == State::until_close) {
                    complete_ = true;
                }
            }
        }
    }

    void close() override {
        socket_.close();
        ended_ = true;
    }

  private:
    enum class State { head, chunk_size, chunk_data, trailers, length, until_close, done };

    void parse() {
        for (;;) {
            switch (state_) {
                case State::head:
                    if (!parse_head()) {
                        return;
                    }
                    break;
                case State::chunk_size: {
                    const std::size_t end = in_.find("\r\n");
                    if (end == std::string::npos) {
                        return;
                    }
                    const std::string line = in_.substr(0, end);
                    in_.erase(0, end + 2);
                    remaining_ = std::stoull(line.substr(0, line.find(';')), nullptr, 16);
                    state_ = remaining_ == 0 ? State::trailers : State::chunk_data;
                    break;
                }
                case State::chunk_data:
                    if (in_.size() < remaining_ + 2) {
                        return;
                    }
                    if (in_.compare(remaining_, 2, "\r\n") != 0) {
                        throw std::runtime_error("an HTTP chunk does not end with CRLF");
                    }
                    add_piece(in_.substr(0, remaining_));
                    in_.erase(0, remaining_ + 2);
                    state_ = State::chunk_size;
                    break;
                case State::trailers: {
                    const std::size_t end = in_.find("\r\n");
                    if (end == std::string::npos) {
                        return;
                    }
                    in_.erase(0, end + 2);
                    if (end == 0) {
                        finish();
                    }
                    break;
                }
                case State::length: {
                    if (in_.empty()) {
                        return;
                    }
                    const std::size_t n = std::min<std::size_t>(remaining_, in_.size());
                    add_piece(in_.substr(0, n));
                    in_.erase(0, n);
                    remaining_ -= n;
                    if (remaining_ == 0) {
                        finish();
                    }
                    break;
                }
                case State::until_close:
                    if (in_.empty()) {
                        return;
                    }
                    add_piece(std::move(in_));
                    in_.clear();
                    return;
                case State::done:
                    return;
            }
        }
    }

    bool parse_head() {
        const std::size_t end = in_.find("\r\n\r\n");
        if (end == std::string::npos) {
            return false;
        }
        const std::string head = in_.substr(0, end + 2);
        in_.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string status_line = head.substr(0, line_end);
        if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) {
            throw std::runtime_error("not an HTTP/1.x status line: " + status_line);
        }
        const int status = std::stoi(status_line.substr(9, 3));
        for (std::size_t at = line_end + 2; at < head.size(); at = line_end + 2) {
            line_end = head.find("\r\n", at);
            const std::string_view line(head.data() + at, line_end - at);
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) {
                throw std::runtime_error("a header line without a colon");
            }
            head_.headers.emplace_back(lower(line.substr(0, colon)),
                                       std::string(trim(line.substr(colon + 1))));
        }
        if (status < 200) {
            head_.headers.clear();
            return true;  // an interim answer; the real head follows
        }
        head_.status = status;
        const auto encoding = head_.header("transfer-encoding");
        const auto length = head_.header("content-length");
        if (head_request_ || status == 204 || status == 304) {
            finish();
        } else if (encoding && lower(*encoding).find("chunked") != std::string::npos) {
            state_ = State::chunk_size;
        } else if (length) {
            remaining_ = std::stoull(*length);
            state_ = State::length;
            if (remaining_ == 0) {
                finish();
            }
        } else {
            state_ = State::until_close;
        }
        return true;
    }

    void finish() {
        state_ = State::done;
        complete_ = true;
    }

    Socket socket_;
    bool head_request_;
    std::string in_;
    State state_ = State::head;
    std::uint64_t remaining_ = 0;
};

// HTTP/2 with prior knowledge, one stream per connection. Every DATA frame of
// the stream is kept as one piece.
class Http2Client final : public Client {
  public:
    Http2Client(std::uint16_t port, const std::string& method, const std::string& path,
                const HeaderList& headers, ClientOptions options)
        : socket_(port, options.receive_buffer), session_(nullptr, &nghttp2_session_del) {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) {
            throw std::runtime_error("nghttp2 callbacks");
        }
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_close);
        nghttp2_session* session = nullptr;
        const int rv = nghttp2_session_client_new(&session, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        if (rv != 0) {
            throw std::runtime_error("nghttp2 session");
        }
        session_.reset(session);
        const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
                                            static_cast<std::uint32_t>(options.window)};
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &window, 1);
        nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, options.window);

        HeaderList all = {
            {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
        all.insert(all.end(), headers.begin(), headers.end());
        std::vector<nghttp2_nv> nva;
        for (auto& [name, value] : all) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                           reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                           NGHTTP2_NV_FLAG_NONE});
        }
        stream_id_ =
            nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), nullptr, nullptr);
        if (stream_id_ < 0 || !flush()) {
            throw std::runtime_error("sending the request failed");
        }
    }

    bool read_until(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
        const auto until = Clock::now() + limit;
        std::string in;
        for (;;) {
            if (!ended_ && !flush()) {
                ended_ = true;
            }
            if (done()) {
                return true;
            }
            if (ended_ || Clock::now() >= until) {
                return done();
            }
            in.clear();
            std::optional<bool> got = socket_.receive(in, slice_of(until));
            if (!got) {
                continue;
            }
            if (!*got || nghttp2_session_mem_recv(session_.get(),
                                                  reinterpret_cast<const std::uint8_t*>(in.data()),
                                                  in.size()) < 0) {
                ended_ = true;
            }
        }
    }

    void close() override {
        socket_.close();
        ended_ = true;
    }

    bool cancel() {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id_, NGHTTP2_CANCEL);
        return flush();
    }

  private:
    static Http2Client& self(void* user) { return *static_cast<Http2Client*>(user); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                         std::uint8_t, void* user) {
        Http2Client& c = self(user);
        if (frame->hd.stream_id != c.stream_id_) {
            return 0;
        }
        std::string n(reinterpret_cast<const char*>(name), name_size);
        std::string v(reinterpret_cast<const char*>(value), value_size);
        if (n == ":status") {
            c.head_.status = std::atoi(v.c_str());
        } else {
            c.head_.headers.emplace_back(std::move(n), std::move(v));
        }
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                       const std::uint8_t* data, std::size_t size, void* user) {
        Http2Client& c = self(user);
        if (stream_id == c.stream_id_) {
            c.frame_.append(reinterpret_cast<const char*>(data), size);
        }
        return 0;
    }

    // Called once a frame is whole: the DATA frame's bytes become one piece.
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        Http2Client& c = self(user);
        if (frame->hd.stream_id != c.stream_id_) {
            return 0;
        }
        if (frame->hd.type == NGHTTP2_DATA && !c.frame_.empty()) {
            c.add_piece(std::move(c.frame_));
            c.frame_.clear();
        }
        if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            c.complete_ = true;
        }
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
        Http2Client& c = self(user);
        if (stream_id == c.stream_id_ && !c.complete_) {
            c.ended_ = true;  // reset before the response was whole
        }
        return 0;
    }

    bool flush() {
        if (!socket_.is_open()) {
            return false;
        }
        for (;;) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                return true;
            }
            if (!socket_.send_all(data, static_cast<std::size_t>(n))) {
                return false;
            }
        }
    }

    Socket socket_;
    std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> session_;
    std::int32_t stream_id_ = -1;
    std::string frame_;  // the DATA frame being received
};

}  // namespace

std::string_view name_of(Protocol protocol) {
    return protocol == Protocol::http1 ? "HTTP/1.1" : "HTTP/2";
}

std::optional<std::string> Head::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) {
            return v;
        }
    }
    return std::nullopt;
}

std::string Client::body() const {
    std::string all;
    for (const std::string& piece : pieces_) {
        all += piece;
    }
    return all;
}

void Client::add_piece(std::string piece) {
    pieces_.push_back(std::move(piece));
    arrivals_.push_back(Clock::now());
}

std::unique_ptr<Client> Client::open(Protocol protocol, std::uint16_t port, std::string method,
                                     std::string path, HeaderList headers, ClientOptions options) {
    if (protocol == Protocol::http1) {
        return std::make_unique<Http1Client>(port, method, path, headers, options);
    }
    return std::make_unique<Http2Client>(port, method, path, headers, options);
}

bool cancel_stream(Client& client) {
    auto* h2 = dynamic_cast<Http2Client*>(&client);
    return h2 != nullptr && h2->cancel();
}

std::unique_ptr<Client> fetch(Protocol protocol, std::uint16_t port, std::string method,
                              std::string path, HeaderList headers) {
    auto client =
        Client::open(protocol, port, std::move(method), std::move(path), std::move(headers));
    client->wait_complete();
    return client;
}

}  // namespace live::e2e
