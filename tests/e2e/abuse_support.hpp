// Helpers for the tests of clients that misbehave: the process's open
// descriptors and resident memory, a paced recording, a well-behaved event
// stream read on a thread of its own while the test abuses the service, raw
// loopback sockets, and a raw HTTP/2 client that does what a browser never
// would (reset streams as fast as it opens them, ignore the stream limit).
// Header-only: every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "event_reader.hpp"
#include "live_fixture.hpp"
#include "sse_client.hpp"
#include "sse_text.hpp"

namespace live::e2e::abuse {

#ifdef LIVE_SANITIZED
// Sanitizers slow everything down 3 to 10 times and keep freed memory in
// quarantine: loads are scaled down, resident memory is not compared.
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = patience) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Entries of /proc/self/fd (the directory's own descriptor included).
inline std::size_t open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        throw std::runtime_error("cannot list /proc/self/fd");
    }
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

// What each open descriptor is, for a failure message: its link target, and
// for a TCP socket its local and remote ports and state (from /proc/net/tcp).
inline std::string describe_descriptors() {
    std::map<std::string, std::string> sockets;  // inode -> "local->remote state"
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        auto port = [](const std::string& address) {
            return std::to_string(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        sockets[inode] = port(local) + "->" + port(remote) + " st" + state;
    }
    std::string out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return out;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::array<char, 256> target{};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
        std::string what(target.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
        if (what.starts_with("socket:[")) {
            const std::string inode = what.substr(8, what.size() - 9);
            if (auto it = sockets.find(inode); it != sockets.end()) {
                what += " " + it->second;
            }
        }
        out += std::string(entry->d_name) + ": " + what + "\n";
    }
    ::closedir(dir);
    return out;
}

// Resident set size from /proc/self/statm.
inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The upstream connection is up and its state applied.
inline bool wait_upstream_state(const LiveService& live) {
    return eventually([&] { return data::find_pointer(live.state(), "/lapCount") != nullptr; });
}

// What the process holds before the abuse; the test expects it back after.
struct Baseline {
    std::size_t descriptors = open_descriptors();
    std::size_t resident = resident_bytes();

    // The descriptors return to the baseline (connections close
    // asynchronously, so this waits for them).
    [[nodiscard]] bool descriptors_back() const {
        return eventually([this] { return open_descriptors() <= descriptors; });
    }
    [[nodiscard]] std::size_t resident_growth() const {
        const std::size_t now = resident_bytes();
        return now > resident ? now - resident : 0;
    }
};

inline std::string feed_element(const std::string& topic, const std::string& document) {
    return R"({"H":"Streaming","M":"feed","A":[")" + topic + "\"," + document +
           R"(,"2024-05-26T13:00:00.000Z"]})";
}

inline std::uint64_t current_lap(const data::Value& state) {
    const data::Value* lap = data::find_pointer(state, "/lapCount/currentLap");
    return lap != nullptr && lap->if_unsigned() != nullptr ? *lap->if_unsigned() : 0;
}

// `frames` frames, one every `period` after `lead`: the lap counter (1, 2,
// ...) and a string of `bulk` random bytes in one of four slots, so the live
// state stays the same size however long the play. Quiet and open after the
// last frame.
inline replay::Recording paced_session(std::size_t frames, std::chrono::milliseconds period,
                                       std::size_t bulk, std::chrono::milliseconds lead = 0ms) {
    replay::Recording recording;
    recording.state = R"({"LapCount":{"CurrentLap":0},"Bulk":{}})";
    std::mt19937_64 random(23);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 1; i <= frames; ++i) {
        std::string filler(bulk, 'A');
        for (char& c : filler) {
            c = alphabet[random() % alphabet.size()];
        }
        const std::string n = std::to_string(i);
        recording.frames.push_back(
            {lead + period * static_cast<long>(i),
             R"({"M":[)" + feed_element("LapCount", R"({"CurrentLap":)" + n + "}") + "," +
                 feed_element("Bulk",
                              R"({"Slot)" + std::to_string(i % 4) + R"(":")" + filler + "\"}") +
                 "]}"});
    }
    return held_open(std::move(recording));
}

// The events a client subscribed before the upstream connected receives: the
// empty initial state, then the recording's events.
inline std::vector<std::string> expected_events(const replay::Recording& recording) {
    std::vector<std::string> expected = {event_text("initial", data::Object{})};
    for (std::string& event : connection_events(recording)) {
        expected.push_back(std::move(event));
    }
    return expected;
}

// A well-behaved event stream (HTTP/1.1, plain), read on a thread of its own
// from construction until stop(). Open it before the upstream is let through;
// after stop() the test reads on through reader() on its own thread.
class Watcher {
  public:
    explicit Watcher(std::uint16_t port)
        : client_(Client::get(Protocol::http1, port, "/api/sse")), reader_(*client_, false) {
        if (!reader_.wait_items(1)) {
            throw std::runtime_error("the watching stream got no initial event");
        }
        thread_ = std::thread([this] {
            const auto give_up = std::chrono::steady_clock::now() + 10min;
            while (!stop_.load() && std::chrono::steady_clock::now() < give_up &&
                   !client_->ended()) {
                reader_.wait_items(reader_.items().size() + 1, 20ms);
            }
        });
    }
    ~Watcher() { stop(); }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    void stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // After stop() only.
    [[nodiscard]] EventReader& reader() noexcept { return reader_; }

    // After stop(): reads until `count` items have arrived, then tells where
    // they differ from the first `count` expected ones (empty when they match).
    [[nodiscard]] std::string check_prefix(const std::vector<std::string>& expected,
                                           std::size_t count) {
        count = std::min(count, expected.size());
        if (!reader_.wait_items(count)) {
            return "the watching stream stopped after " + std::to_string(reader_.items().size()) +
                   " items";
        }
        const std::vector<std::string> head(reader_.items().begin(),
                                            reader_.items().begin() + static_cast<long>(count));
        return difference(head, std::vector<std::string>(
                                    expected.begin(), expected.begin() + static_cast<long>(count)));
    }

  private:
    std::unique_ptr<Client> client_;
    EventReader reader_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// "/api/health" answers 200 with its document.
inline bool health_answers(std::uint16_t port, Protocol protocol = Protocol::http1) {
    auto client = fetch(protocol, port, "GET", "/api/health");
    return client->complete() && client->head().status == 200 &&
           client->body() == R"({"success":true})";
}

// The service with a feed running, a watching stream, and the process's
// baseline; at the end, everything is checked back.
class Abused {
  public:
    explicit Abused(LiveSettings settings)
        : recording_(paced_session(600, 10ms, 128)),
          expected_(expected_events(recording_)),
          live_(upstream_for(recording_), settings),
          watcher_(live_.port()) {
        live_.open_upstream();
        if (!wait_upstream_state(live_)) {
            throw std::runtime_error("the upstream's state never arrived");
        }
        baseline_.emplace();
    }

    [[nodiscard]] std::uint16_t port() const noexcept { return live_.port(); }
    [[nodiscard]] const LiveService& live() const noexcept { return live_; }

    void expect_everyone_else_served() {
        EXPECT_TRUE(health_answers(port()));
        EXPECT_TRUE(health_answers(port(), Protocol::http2));
        EXPECT_TRUE(live_.wait_receivers(2)) << live_.receivers() << " receivers left";
        EXPECT_TRUE(baseline_->descriptors_back())
            << open_descriptors() << " descriptors open, " << baseline_->descriptors << " before:\n"
            << describe_descriptors();
        watcher_.stop();
        const std::size_t seen = watcher_.reader().items().size();
        EXPECT_EQ(watcher_.check_prefix(expected_, seen + 3), "");
    }

  private:
    replay::Recording recording_;
    std::vector<std::string> expected_;
    LiveService live_;
    Watcher watcher_;
    // Taken once the upstream connection is up.
    std::optional<Baseline> baseline_;
};

// A raw loopback TCP connection: bytes in, bytes out, nothing interpreted.
class RawSocket {
  public:
    explicit RawSocket(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            throw std::runtime_error("socket failed");
        }
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        // A send that the peer never takes fails after the patience.
        const timeval send_limit{std::chrono::duration_cast<std::chrono::seconds>(patience).count(),
                                 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close();
            throw std::runtime_error("connect failed");
        }
    }
    ~RawSocket() { close(); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    [[nodiscard]] int fd() const noexcept { return fd_; }

    // Sends what the peer takes; false once it refuses (closed or reset).
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads what is there within `wait`; false once the peer has closed or
    // reset the connection (then `closed()` holds).
    bool poll_read(std::chrono::milliseconds wait) {
        if (closed_) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            return true;
        }
        std::array<char, 65536> buffer;
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            received_.append(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return true;
        }
        closed_ = true;
        return false;
    }

    // Reads until the peer closes; false when `limit` passes first.
    bool wait_closed(std::chrono::milliseconds limit = patience) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (poll_read(20ms)) {
            if (std::chrono::steady_clock::now() > give_up) {
                return false;
            }
        }
        return true;
    }

    [[nodiscard]] bool closed() const noexcept { return closed_; }
    [[nodiscard]] const std::string& received() const noexcept { return received_; }
    // What was received so far, no longer kept here.
    std::string take_received() { return std::exchange(received_, {}); }

  private:
    int fd_ = -1;
    bool closed_ = false;
    std::string received_;
};

// The status codes of the HTTP/1.1 responses in `text`, in order.
inline std::vector<int> response_statuses(std::string_view text) {
    std::vector<int> statuses;
    for (std::size_t at = text.find("HTTP/1."); at != std::string_view::npos;
         at = text.find("HTTP/1.", at + 1)) {
        if (at + 12 <= text.size() && text[at + 8] == ' ') {
            statuses.push_back(std::atoi(std::string(text.substr(at + 9, 3)).c_str()));
        }
    }
    return statuses;
}

// HTTP/2 with prior knowledge through nghttp2's client session, driven by
// hand: the test decides when frames go out and when the answers are read.
class RawHttp2 {
  public:
    struct StreamResult {
        int status = 0;              // 0 until a response head arrived
        bool closed = false;         // closed, by either side
        std::uint32_t error = 0;     // the close's error code (RST_STREAM from the server)
        std::size_t data_bytes = 0;  // DATA received
    };

    explicit RawHttp2(std::uint16_t port) : socket_(port), session_(nullptr, &nghttp2_session_del) {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) {
            throw std::runtime_error("nghttp2 callbacks");
        }
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_close);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame);
        nghttp2_session* session = nullptr;
        const int rv = nghttp2_session_client_new(&session, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        if (rv != 0) {
            throw std::runtime_error("nghttp2 session");
        }
        session_.reset(session);
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
        flush();
    }

    // Queues a GET of `path`; its id. Sent by the next flush().
    std::int32_t submit_get(const std::string& path) {
        std::string values[] = {"GET", "http", "127.0.0.1", path};
        const char* names[] = {":method", ":scheme", ":authority", ":path"};
        std::vector<nghttp2_nv> nva;
        for (std::size_t i = 0; i < 4; ++i) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(names[i])),
                           reinterpret_cast<std::uint8_t*>(values[i].data()),
                           std::char_traits<char>::length(names[i]), values[i].size(),
                           NGHTTP2_NV_FLAG_NONE});
        }
        const std::int32_t id = nghttp2_submit_request(session_.get(), nullptr, nva.data(),
                                                       nva.size(), nullptr, nullptr);
        if (id > 0) {
            streams_[id];
        }
        return id;
    }
    void submit_reset(std::int32_t id) {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }

    // Sends everything queued; false once the connection is gone.
    bool flush() {
        while (!ended_) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
            if (n < 0) {
                ended_ = true;
            } else if (n == 0) {
                break;
            } else if (!socket_.send(std::string_view(reinterpret_cast<const char*>(data),
                                                      static_cast<std::size_t>(n)))) {
                ended_ = true;
            }
        }
        return !ended_;
    }

    // Reads and processes what the server sent, waiting up to `wait` for
    // the first bytes; false once the connection is gone.
    bool pump(std::chrono::milliseconds wait) {
        if (ended_) {
            return false;
        }
        if (!socket_.poll_read(wait)) {
            ended_ = true;
        }
        const std::string in = socket_.take_received();
        if (!in.empty() &&
            nghttp2_session_mem_recv(
                session_.get(), reinterpret_cast<const std::uint8_t*>(in.data()), in.size()) < 0) {
            ended_ = true;
        }
        return flush() && !ended_;
    }

    // Pumps until `done` holds, the connection ends or `limit` passes.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = patience) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (!pump(10ms) || std::chrono::steady_clock::now() > give_up) {
                return done();
            }
        }
        return true;
    }

    void close() {
        socket_.close();
        ended_ = true;
    }

    [[nodiscard]] bool ended() const noexcept { return ended_; }
    [[nodiscard]] bool goaway() const noexcept { return goaway_; }
    [[nodiscard]] const std::map<std::int32_t, StreamResult>& streams() const noexcept {
        return streams_;
    }

  private:
    static RawHttp2& self(void* user) { return *static_cast<RawHttp2*>(user); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                         std::uint8_t, void* user) {
        if (std::string_view(reinterpret_cast<const char*>(name), name_size) == ":status") {
            self(user).streams_[frame->hd.stream_id].status =
                std::atoi(std::string(reinterpret_cast<const char*>(value), value_size).c_str());
        }
        return 0;
    }
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t*,
                       std::size_t size, void* user) {
        self(user).streams_[stream_id].data_bytes += size;
        return 0;
    }
    static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error, void* user) {
        StreamResult& stream = self(user).streams_[stream_id];
        stream.closed = true;
        stream.error = error;
        return 0;
    }
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            self(user).goaway_ = true;
        }
        return 0;
    }

    RawSocket socket_;
    std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> session_;
    std::map<std::int32_t, StreamResult> streams_;
    bool ended_ = false;
    bool goaway_ = false;
};

}  // namespace live::e2e::abuse
