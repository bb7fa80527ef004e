/*
 * Plays the feed to a relay as a WebSocket server on the loopback address and notes when each
 * frame was sent. One thread, run(), owns the listener, the single connection and the pace;
 * pause() and drop() set atomics and write a byte to a pipe that wakes it. A connection goes
 * through the HTTP upgrade and a Subscribe message, is answered with the state after the frames
 * played so far, and then gets the frames that follow. After a drop() the frames go on being
 * counted without a receiver, so the relay comes back to a state that has moved on.
 */
#include "upstream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "clock.hpp"
#include "ws_frames.hpp"

namespace fanout {

namespace {

// A request head that grows past this without its closing blank line ends the connection.
constexpr std::size_t head_limit = 16 * 1024;

// The Sec-WebSocket-Accept value of RFC 6455: the client's key and a fixed GUID, hashed with SHA-1
// and written in base64.
std::string accept_key(std::string_view key) {
    const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    // The 20 bytes of the digest make 4 * ((20 + 2) / 3) = 28 characters, and EVP_EncodeBlock adds
    // a NUL, hence the + 1. The size it returns leaves the NUL out.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int size = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
}

// The value of a header field of a request head (name matched without case).
std::string_view field(std::string_view head, std::string_view name) {
    // Starting at the first line end skips the request line.
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        // On a last line without a line end, end is npos; substr then stops at the end of head,
        // and the loop finishes after this line.
        std::string_view line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        // The colon's place is checked first, which makes sure the line holds at least as many
        // characters as strncasecmp reads.
        if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                value.remove_prefix(1);
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
                value.remove_suffix(1);
            }
            return value;
        }
        at = end;
    }
    // An absent field and an empty one look the same to the caller. A value that is found points
    // into head and lasts only as long as it does.
    return {};
}

// Writes all of bytes to a non-blocking socket, waiting at most 5 s in all.
bool send_all(int fd, std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        // By now part of the bytes may be out, which leaves a cut frame on the connection, so
        // callers drop the peer when this returns false.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Waits at most 100 ms at a time so that the deadline is looked at again.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
    return true;
}

// The one relay connection: the upgrade, then the subscription, then frames.
struct Peer {
    int fd = -1;
    std::string head;
    bool upgraded = false;
    bool subscribed = false;
    ws::MessageReader reader;

    // The peer owns its socket: resetting or replacing the unique_ptr in run() is what closes the
    // connection.
    ~Peer() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

Upstream::Upstream(const Feed& feed, double rate, std::size_t capacity)
    : feed_(feed),
      rate_(rate),
      send_times_(std::make_unique<std::atomic<std::int64_t>[]>(capacity)),
      capacity_(capacity) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one; getsockname() below reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error(std::string("upstream: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    // Started last, because run() uses the listener, the pipe and the other members at once.
    thread_ = std::thread([this] { run(); });
}

Upstream::~Upstream() {
    stop_.store(true);
    [[maybe_unused]] ssize_t ignored = ::write(wake_[1], "x", 1);
    // The thread polls the listener and the pipe, so it must be over before they are closed.
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void Upstream::pause(bool paused) noexcept {
    paused_.store(paused, std::memory_order_release);
    // The pipe does not block. If it is full, the write fails, but the bytes already in it wake
    // the thread just as well.
    [[maybe_unused]] ssize_t ignored = ::write(wake_[1], "p", 1);
}

void Upstream::drop(bool quiet_on_return) noexcept {
    quiet_on_return_.store(quiet_on_return, std::memory_order_release);
    paused_.store(false, std::memory_order_release);
    // Stored last: the thread that takes this flag with acquire order then also sees the two
    // values stored above.
    drop_.store(true, std::memory_order_release);
    [[maybe_unused]] ssize_t ignored = ::write(wake_[1], "d", 1);
}

void Upstream::run() {
    std::unique_ptr<Peer> peer;
    bool away = false;  // dropped: frames play unsent until the relay is back
    // The time between frames: a rate of 50 gives 20 ms. The rate must be above zero.
    const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate_));
    auto due = std::chrono::steady_clock::now();
    bool was_paused = false;
    char buffer[64 * 1024];

    while (!stop_.load()) {
        // The exchange takes the request and clears it in one step, so one drop() closes one
        // connection.
        if (drop_.exchange(false, std::memory_order_acq_rel)) {
            peer.reset();
            away = true;
        }
        const bool paused = paused_.load(std::memory_order_acquire);
        // Before the first subscription neither part holds, so no frame is used up while the relay
        // is still connecting.
        const bool streaming = (peer && peer->subscribed) || away;
        if (was_paused != paused) {
            // Restarts the wait at the new pace. Without this, a resumed stream would first sit
            // out the rest of a quiet_interval.
            due = std::chrono::steady_clock::now() + (paused ? quiet_interval : interval);
        }
        was_paused = paused;
        if (streaming && std::chrono::steady_clock::now() >= due) {
            const std::uint64_t seq = sent_.load(std::memory_order_relaxed);
            // send_times_ has capacity_ places. Once they are used up, nothing more is sent,
            // though the connection stays open.
            if (seq < capacity_) {
                std::string frame;
                ws::append_frame(frame, ws::text_opcode, feed_.stamped_frame(seq));
                send_times_[seq].store(realtime_ns(), std::memory_order_relaxed);
                // Stored after the send time and with release order, so whoever reads the count
                // with acquire finds the times of all frames below it. The frame counts as played
                // even if sending it fails.
                sent_.store(seq + 1, std::memory_order_release);
                if (peer && peer->subscribed && !send_all(peer->fd, frame)) {
                    peer.reset();
                }
            }
            // Adds to the planned time and not to the present one, so delays do not lower the
            // rate. At 20 ms a frame, a thread 50 ms behind sends three frames in a row.
            due += paused ? std::chrono::duration_cast<std::chrono::nanoseconds>(quiet_interval)
                          : interval;
            continue;
        }

        // poll ignores an entry whose fd is -1, so the third one stays silent while there is no
        // peer.
        pollfd fds[3] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {-1, POLLIN, 0}};
        if (peer) {
            fds[2].fd = peer->fd;
        }
        // ppoll takes nanoseconds, so the wait for a frame is not rounded to whole milliseconds.
        // The 50 ms apply while nothing is being streamed.
        timespec timeout{0, 50'000'000};
        if (streaming) {
            const auto left = due - std::chrono::steady_clock::now();
            const auto ns = std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
            timeout = {static_cast<time_t>(ns / 1'000'000'000),
                       static_cast<long>(ns % 1'000'000'000)};
        }
        if (::ppoll(fds, 3, &timeout, nullptr) <= 0) {
            continue;
        }
        if (fds[1].revents & POLLIN) {
            char drained[64];
            // Empties the pipe, since a byte left in it would make each later ppoll return at
            // once.
            while (::read(wake_[0], drained, sizeof drained) > 0) {
            }
        }
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                // A new connection of the relay replaces the old one.
                peer = std::make_unique<Peer>();
                peer->fd = fd;
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            // fds[2] still tells of the connection just replaced, so the new one is read only
            // after another poll.
            continue;
        }
        if (!peer || fds[2].revents == 0) {
            continue;
        }
        const ssize_t n = ::recv(peer->fd, buffer, sizeof buffer, 0);
        // The relay closed the connection or it broke. away is left as it is, so unlike after a
        // drop() the frames stop until the next subscription.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            peer.reset();
            continue;
        }
        if (n < 0) {
            continue;
        }
        if (!peer->upgraded) {
            peer->head.append(buffer, static_cast<std::size_t>(n));
            const std::size_t end = peer->head.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (peer->head.size() > head_limit) {
                    peer.reset();
                }
                continue;
            }
            const std::string key(field(peer->head, "Sec-WebSocket-Key"));
            const std::string answer =
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                accept_key(key) + "\r\n\r\n";
            // Bytes after the blank line already belong to the WebSocket stream. They have to
            // reach the reader before head is cleared.
            peer->reader.feed(peer->head.data() + end + 4, peer->head.size() - end - 4);
            peer->head.clear();
            peer->upgraded = true;
            if (key.empty() || !send_all(peer->fd, answer)) {
                peer.reset();
                continue;
            }
        } else {
            peer->reader.feed(buffer, static_cast<std::size_t>(n));
        }
        // One read can complete several messages. Each reset in this loop is followed by a break,
        // because the loop condition uses peer.
        while (auto message = peer->reader.next()) {
            if (message->opcode == ws::close_opcode) {
                peer.reset();
                break;
            }
            if (message->opcode == ws::text_opcode && !peer->subscribed &&
                message->payload.find("\"Subscribe\"") != std::string::npos) {
                // The relay comes back to the same session: its state now.
                const std::uint64_t played = sent_.load(std::memory_order_relaxed);
                std::string reply;
                ws::append_frame(reply, ws::text_opcode, feed_.reply_after(played));
                if (away && quiet_on_return_.load(std::memory_order_acquire)) {
                    paused_.store(true, std::memory_order_release);
                }
                away = false;
                // Stored before subscriptions_ goes up, so a thread that sees the new count with
                // acquire also sees which frame it was answered at.
                answered_at_.store(played, std::memory_order_release);
                if (!send_all(peer->fd, reply)) {
                    peer.reset();
                    break;
                }
                peer->subscribed = true;
                subscriptions_.fetch_add(1, std::memory_order_release);
                const bool quiet = paused_.load(std::memory_order_acquire);
                was_paused = quiet;
                // due may lie far in the past by now; left alone, it would send a burst of frames
                // to catch up.
                due = std::chrono::steady_clock::now() + (quiet ? quiet_interval : interval);
            }
        }
        // The loop above may have reset the peer, hence the first test.
        if (peer && peer->reader.failed()) {
            peer.reset();
        }
    }
}

}  // namespace fanout
