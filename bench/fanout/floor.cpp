// fanout_floor: the least a relay of this feed has to do, as the peer of the
// load benchmark. One thread and one epoll set. It subscribes to the same
// upstream (WS_URL) as the relay, parses each frame, keeps the merged state and
// renders each event once, exactly as the relay does; per connection it then
// does only what cannot be shared: one send of the event's HTTP chunk, or,
// for a client that accepts gzip, one deflate with a sync flush in that
// connection's own zlib stream (level 6) and one send. A new client gets the
// response head and the "initial" event of the current state (serialised once
// per state version). No keep-alive comments: the benchmark's feed never
// pauses long enough to need them.
//
// Environment: LIVE_ADDRESS (127.0.0.1:<port>) and WS_URL
// (ws://127.0.0.1:<port>/<path>), as for the relay.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/message.hpp"
#include "compression/deflate.hpp"
#include "data/merge.hpp"
#include "feed/sse_text.hpp"
#include "ws_frames.hpp"

namespace {

using Bytes = std::shared_ptr<const std::string>;

constexpr std::size_t request_limit = 8 * 1024;
// A client that stops reading is closed once this much waits for it.
constexpr std::size_t backlog_limit = 16 * 1024 * 1024;
// The listener and the upstream share epoll's 64-bit tag with the connection ids. Ids count up
// from 0, so they stay clear of these two top values.
constexpr std::uint64_t listener_tag = UINT64_MAX;
constexpr std::uint64_t upstream_tag = UINT64_MAX - 1;

[[noreturn]] void die(const std::string& reason) {
    std::fprintf(stderr, "fanout_floor: %s\n", reason.c_str());
    std::exit(1);
}

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    std::string path = "/";
};

// With a scheme, the rest is split at its first slash: "h:5000/feed" gives path "/feed", host "h"
// and port 5000. With an empty scheme no path is looked for and it stays "/". The last colon
// separates host and port.
Endpoint parse_endpoint(std::string text, std::string_view scheme) {
    Endpoint endpoint;
    if (!scheme.empty()) {
        if (text.compare(0, scheme.size(), scheme) != 0) {
            die("expected a " + std::string(scheme) + " URL: " + text);
        }
        text.erase(0, scheme.size());
        const std::size_t slash = text.find('/');
        if (slash != std::string::npos) {
            endpoint.path = text.substr(slash);
            text.erase(slash);
        }
    }
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        die("expected host:port in " + text);
    }
    endpoint.host = text.substr(0, colon);
    endpoint.port = static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1));
    return endpoint;
}

sockaddr_in address_of(const Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    if (::inet_pton(AF_INET, endpoint.host.c_str(), &address.sin_addr) != 1) {
        die("expected an IPv4 address: " + endpoint.host);
    }
    return address;
}

// The relay's raw deflate stream behind a gzip member header (RFC 1952),
// never finished: the event stream does not end.
class Deflater {
  public:
    // Appends the compressed form of input, flushed to a byte boundary.
    void compress(std::string_view input, std::string& out) {
        // The header belongs to the stream, not to each event, so it goes out once, ahead of the
        // first compressed bytes.
        if (!header_sent_) {
            out += live::compression::gzip_header;
            header_sent_ = true;
        }
        deflater_.compress(input, out);
    }

  private:
    live::compression::Deflater deflater_;
    bool header_sent_ = false;
};

// The size line of an HTTP chunk is hexadecimal: 300 becomes "12c" and CRLF. The longest, 16
// digits with CRLF and the terminating zero, takes 19 of the 24 bytes.
void append_chunk_head(std::string& out, std::size_t size) {
    char line[24];
    const int n = std::snprintf(line, sizeof line, "%zx\r\n", size);
    out.append(line, static_cast<std::size_t>(n));
}

struct Connection {
    std::uint64_t id = 0;
    // Set to -1 by Floor::close. The object lives on until the end of the epoll batch, and until
    // then deliver and close return at once for it.
    int fd = -1;
    std::string request;
    bool streaming = false;
    std::size_t streaming_index = 0;                    // in Floor::streaming_
    std::unique_ptr<Deflater> deflater;                 // gzip clients only
    std::deque<std::pair<Bytes, std::size_t>> backlog;  // bytes and how far they went out
    // Sum of the unsent parts of the backlog, measured against backlog_limit. deliver adds to it
    // and flush subtracts.
    std::size_t backlog_bytes = 0;
};

// Everything runs on one thread, so no member needs a lock, and a frame is merged, counted and
// broadcast before another client can start. Sockets are watched level-triggered: a handler may
// leave data unread, and epoll_wait reports it again.
class Floor {
  public:
    Floor(const Endpoint& listen_at, const Endpoint& upstream);
    [[noreturn]] void run();

  private:
    void connect_upstream(const Endpoint& upstream);
    void read_upstream();
    void on_frame(const std::string& text);
    void broadcast(const std::string& event);
    void accept_all();
    void on_readable(Connection& connection);
    void start_stream(Connection& connection, bool gzip);
    Bytes compressed_chunk(Connection& connection, std::string_view event);
    void deliver(Connection& connection, Bytes bytes);
    void flush(Connection& connection);
    void close(Connection& connection);
    void watch(Connection& connection, bool writable);

    int epoll_ = -1;
    int listener_ = -1;
    int upstream_ = -1;
    fanout::ws::MessageReader frames_;
    data::Value state_ = data::Object{};
    std::uint64_t version_ = 0;
    // Differs from version_ at the start, so the first client makes start_stream render the event.
    std::uint64_t initial_version_ = UINT64_MAX;
    std::string initial_;  // the "initial" event of initial_version_
    Bytes initial_chunk_;  // the same as a plain HTTP chunk
    // By id, the epoll tag: a closed connection's descriptor may be reused
    // before the connection is destroyed.
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::uint64_t next_id_ = 0;
    // Borrowed from connections_. The entry at position i has streaming_index i, which lets close
    // remove it without a search.
    std::vector<Connection*> streaming_;
    std::vector<std::uint64_t> closing_;
    std::string scratch_;
};

// The listener is bound before the upstream is tried, so clients that connect in the meantime
// queue in the kernel until run accepts them.
Floor::Floor(const Endpoint& listen_at, const Endpoint& upstream) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = address_of(listen_at);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4096) != 0) {
        die(std::string("bind: ") + std::strerror(errno));
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = listener_tag;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event);
    connect_upstream(upstream);
}

void Floor::connect_upstream(const Endpoint& upstream) {
    const sockaddr_in address = address_of(upstream);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        upstream_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(upstream_, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0) {
            break;
        }
        ::close(upstream_);
        if (std::chrono::steady_clock::now() > deadline) {
            die(std::string("upstream: ") + std::strerror(errno));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string upgrade = "GET " + upstream.path + " HTTP/1.1\r\nHost: " + upstream.host +
                                ":" + std::to_string(upstream.port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    std::string frame;
    const std::array<std::uint8_t, 4> mask = {0x12, 0x34, 0x56, 0x78};
    fanout::ws::append_frame(frame, fanout::ws::text_opcode, fanout::ws::subscribe_frame, &mask);
    std::string answer;
    char buffer[4096];
    if (::send(upstream_, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) < 0) {
        die("upstream upgrade not sent");
    }
    while (answer.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(upstream_, buffer, sizeof buffer, 0);
        if (n <= 0 || answer.size() > 16 * 1024) {
            die("upstream upgrade failed");
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (answer.compare(0, 12, "HTTP/1.1 101") != 0) {
        die("upstream refused the upgrade: " + answer.substr(0, answer.find('\r')));
    }
    // Bytes past the blank line are already WebSocket data: with a head of 129 bytes in an answer
    // of 135, the last 6 go to the reader. They have left the kernel's buffer, so epoll would not
    // report them.
    const std::size_t end = answer.find("\r\n\r\n") + 4;
    frames_.feed(answer.data() + end, answer.size() - end);
    if (::send(upstream_, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) {
        die("subscription not sent");
    }
    ::fcntl(upstream_, F_SETFL, O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = upstream_tag;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, upstream_, &event);
    read_upstream();  // frames that came with the upgrade answer
}

void Floor::run() {
    epoll_event events[512];
    for (;;) {
        const int n = ::epoll_wait(epoll_, events, 512, -1);
        for (int i = 0; i < n; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == listener_tag) {
                accept_all();
                continue;
            }
            if (tag == upstream_tag) {
                char buffer[64 * 1024];
                const ssize_t got = ::recv(upstream_, buffer, sizeof buffer, 0);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    die("the upstream connection ended");
                }
                if (got > 0) {
                    frames_.feed(buffer, static_cast<std::size_t>(got));
                    read_upstream();
                }
                continue;
            }
            auto found = connections_.find(tag);
            if (found == connections_.end()) {
                continue;
            }
            // An upstream event earlier in this batch may have closed the connection already. Its
            // fd is then -1, the system calls below fail, and close ignores the second request.
            Connection& connection = *found->second;
            if (events[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
                close(connection);
                continue;
            }
            if (events[i].events & EPOLLOUT) {
                flush(connection);
            }
            if (events[i].events & EPOLLIN) {
                on_readable(connection);
            }
        }
        // Connections are destroyed only here, because callers up the stack, such as start_stream
        // after deliver, still use their reference after a close. The pointers copied in broadcast
        // rely on this too.
        for (std::uint64_t id : closing_) {
            connections_.erase(id);
        }
        closing_.clear();
    }
}

// One read can complete several messages or none, so this takes messages until no whole one is
// left. Only then does failed() tell a broken stream from an incomplete one.
void Floor::read_upstream() {
    while (auto message = frames_.next()) {
        if (message->opcode == fanout::ws::close_opcode) {
            die("the upstream closed the connection");
        }
        if (message->opcode == fanout::ws::text_opcode) {
            on_frame(message->payload);
        }
    }
    if (frames_.failed()) {
        die("malformed frame from the upstream");
    }
}

void Floor::on_frame(const std::string& text) {
    std::optional<client::Message> message = client::message::parse(text);
    if (!message) {
        return;
    }
    // Rendered first, since the branches below move the state or the documents out of the message.
    const std::string event = live::feed::sse_event(*message);
    if (auto* initial = std::get_if<client::message::Initial>(&*message)) {
        state_ = std::move(initial->state);
    } else {
        for (auto& update : std::get<client::message::Updates>(*message).updates) {
            // merge starts at the top of the state, so each document is wrapped as the one member
            // of an object, {topic: document}. Updates are applied in message order, so a later
            // one for the same topic builds on the earlier.
            data::Object pair;
            pair.insert_or_assign(std::move(update.topic), std::move(update.document));
            data::merge(state_, data::Value(std::move(pair)));
        }
    }
    // Makes the event cached by start_stream stale. It is rendered again only when the next client
    // starts, however many frames pass in between.
    ++version_;
    broadcast(event);
}

void Floor::broadcast(const std::string& event) {
    // One chunk serves all plain clients through a shared pointer. A 300-byte event becomes "12c",
    // CRLF, the event and CRLF, 307 bytes in all.
    std::string framed;
    framed.reserve(event.size() + 16);
    append_chunk_head(framed, event.size());
    framed += event;
    framed += "\r\n";
    const Bytes plain = std::make_shared<const std::string>(std::move(framed));
    // deliver may close (and unlist) a connection: walk a copy of the list.
    const std::vector<Connection*> targets = streaming_;
    for (Connection* connection : targets) {
        if (connection->deflater) {
            deliver(*connection, compressed_chunk(*connection, event));
        } else {
            deliver(*connection, plain);
        }
    }
}

// Advances this connection's zlib stream, so the result has to reach this client, in the order of
// the calls: leaving a chunk out would make those after it undecodable. The chunk size is the
// compressed one, which on the first call includes the gzip header.
Bytes Floor::compressed_chunk(Connection& connection, std::string_view event) {
    scratch_.clear();
    connection.deflater->compress(event, scratch_);
    std::string framed;
    framed.reserve(scratch_.size() + 16);
    append_chunk_head(framed, scratch_.size());
    framed += scratch_;
    framed += "\r\n";
    return std::make_shared<const std::string>(std::move(framed));
}

void Floor::accept_all() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // Without TCP_NODELAY a small event could be held back until the one before it is
        // acknowledged.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->id = next_id_++;
        Connection& c = *connection;
        connections_.emplace(c.id, std::move(connection));
        watch(c, false);
    }
}

void Floor::watch(Connection& connection, bool writable) {
    epoll_event event{};
    // EPOLLOUT is asked for only while a backlog waits. A socket with room counts as writable all
    // the time, so epoll_wait would otherwise return without pause.
    event.events = EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0u);
    event.data.u64 = connection.id;
    // Modifying fails for a descriptor that is not in the set yet, which is how a newly accepted
    // one comes to be added.
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event) != 0) {
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, connection.fd, &event);
    }
}

void Floor::on_readable(Connection& connection) {
    char buffer[4096];
    const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(connection);
        return;
    }
    // What a streaming client sends is taken in and dropped. Left in the socket, it would make
    // epoll report the connection again and again.
    if (n < 0 || connection.streaming) {
        return;  // nothing more is read from a streaming client
    }
    connection.request.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = connection.request.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (connection.request.size() > request_limit) {
            close(connection);
        }
        return;
    }
    // Keeps the CRLF of the last header line but not that of the blank line, so every line in head
    // ends in CRLF for the search below.
    const std::string head = connection.request.substr(0, end + 2);
    connection.request.clear();
    if (!std::string_view(head).starts_with("GET /api/sse HTTP/1.1\r\n")) {
        static const Bytes not_found = std::make_shared<const std::string>(
            "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
        deliver(connection, not_found);
        close(connection);
        return;
    }
    bool gzip = false;
    // at is the CRLF in front of a line, which therefore starts at at + 2. The first search skips
    // the request line, and the CRLF that ends head stops the loop because at + 2 then equals its
    // size.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
        const std::string_view line(head.data() + at + 2, head.find("\r\n", at + 2) - (at + 2));
        // 16 is the length of the name with its colon. The first such line decides, and later ones
        // are not looked at.
        if (line.size() > 16 && strncasecmp(line.data(), "accept-encoding:", 16) == 0) {
            gzip = line.find("gzip") != std::string_view::npos;
            break;
        }
    }
    start_stream(connection, gzip);
}

void Floor::start_stream(Connection& connection, bool gzip) {
    static const Bytes plain_head = std::make_shared<const std::string>(
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
        "transfer-encoding: chunked\r\n\r\n");
    static const Bytes gzip_head = std::make_shared<const std::string>(
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
        "content-encoding: gzip\r\nvary: accept-encoding\r\ntransfer-encoding: chunked\r\n\r\n");
    // Clients that start between two frames share one rendering of the state, and the plain ones
    // share its chunk too.
    if (initial_version_ != version_) {
        initial_ = live::feed::event_text("initial", state_);
        std::string framed;
        append_chunk_head(framed, initial_.size());
        framed += initial_;
        framed += "\r\n";
        initial_chunk_ = std::make_shared<const std::string>(std::move(framed));
        initial_version_ = version_;
    }
    // The client is listed before anything is sent. No broadcast can run until this method
    // returns, so it gets the head, the current state and then the later events without a gap.
    connection.streaming = true;
    connection.streaming_index = streaming_.size();
    streaming_.push_back(&connection);
    if (gzip) {
        connection.deflater = std::make_unique<Deflater>();
        deliver(connection, gzip_head);
        // deliver may have closed the connection, which clears streaming. The check spares
        // compressing the state for nobody.
        if (connection.streaming) {
            deliver(connection, compressed_chunk(connection, initial_));
        }
    } else {
        deliver(connection, plain_head);
        if (connection.streaming) {
            deliver(connection, initial_chunk_);
        }
    }
}

void Floor::deliver(Connection& connection, Bytes bytes) {
    if (connection.fd < 0) {
        return;
    }
    std::size_t sent = 0;
    // With a backlog waiting, new bytes must queue behind it. Sent now, they could land in the
    // middle of an earlier chunk.
    if (connection.backlog.empty()) {
        const ssize_t n = ::send(connection.fd, bytes->data(), bytes->size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            close(connection);
            return;
        }
        sent = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (sent == bytes->size()) {
            return;
        }
        watch(connection, true);
    }
    // If 100 of 307 bytes went out, backlog_bytes grows by 207 and the entry resumes at offset
    // 100. The shared pointer keeps the chunk alive until this client has it.
    connection.backlog_bytes += bytes->size() - sent;
    connection.backlog.emplace_back(std::move(bytes), sent);
    if (connection.backlog_bytes > backlog_limit) {
        close(connection);
    }
}

void Floor::flush(Connection& connection) {
    while (!connection.backlog.empty()) {
        // sent refers to the number inside the entry, so progress is kept when the method returns
        // midway.
        auto& [bytes, sent] = connection.backlog.front();
        const ssize_t n =
            ::send(connection.fd, bytes->data() + sent, bytes->size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                close(connection);
            }
            return;
        }
        sent += static_cast<std::size_t>(n);
        connection.backlog_bytes -= static_cast<std::size_t>(n);
        // A short send means the socket is full. The entry stays in front, and the next EPOLLOUT
        // carries on from its offset.
        if (sent < bytes->size()) {
            return;
        }
        connection.backlog.pop_front();
    }
    // Nothing waits any more, so EPOLLOUT is dropped. deliver asks for it again when the next
    // backlog starts.
    watch(connection, false);
}

// Hides the system call inside this class, hence ::close for descriptors. A second call does
// nothing, so an id enters closing_ only once.
void Floor::close(Connection& connection) {
    if (connection.fd < 0) {
        return;
    }
    if (connection.streaming) {
        // The last entry fills the gap and the list shrinks by one: closing index 0 of 3 moves
        // entry 2 to 0 and updates its streaming_index. If the connection is itself the last, the
        // two assignments change nothing.
        Connection* last = streaming_.back();
        streaming_[connection.streaming_index] = last;
        last->streaming_index = connection.streaming_index;
        streaming_.pop_back();
        connection.streaming = false;
    }
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection.fd, nullptr);
    ::close(connection.fd);
    closing_.push_back(connection.id);
    connection.fd = -1;
}

}  // namespace

int main() {
    // Each client takes a descriptor, so the soft limit is raised to the hard one before any is
    // accepted.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    const char* address = std::getenv("LIVE_ADDRESS");
    const char* upstream = std::getenv("WS_URL");
    if (address == nullptr || upstream == nullptr) {
        die("set LIVE_ADDRESS (127.0.0.1:<port>) and WS_URL (ws://127.0.0.1:<port>/<path>)");
    }
    Floor floor(parse_endpoint(address, ""), parse_endpoint(upstream, "ws://"));
    floor.run();
}
