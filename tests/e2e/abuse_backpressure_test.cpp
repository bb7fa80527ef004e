// HTTP/2 clients that never read while they send requests whose answers flow
// control does not hold back (HEAD answers, resets of malformed requests,
// refusals of streams past the limit): the server stops reading from them
// while its output waits, so what it keeps for them stays small, and the
// write timeout closes them however many requests they keep sending.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "abuse_support.hpp"

namespace live::e2e::abuse {
namespace {

constexpr auto write_timeout = 500ms;

LiveSettings short_write_timeout() {
    LiveSettings settings;
    settings.server.write_timeout = write_timeout;
    return settings;
}

std::string frame_head(std::size_t length, unsigned char type, unsigned char flags,
                       std::uint32_t stream) {
    std::string head;
    head += static_cast<char>((length >> 16) & 0xff);
    head += static_cast<char>((length >> 8) & 0xff);
    head += static_cast<char>(length & 0xff);
    head += static_cast<char>(type);
    head += static_cast<char>(flags);
    head += static_cast<char>((stream >> 24) & 0x7f);
    head += static_cast<char>((stream >> 16) & 0xff);
    head += static_cast<char>((stream >> 8) & 0xff);
    head += static_cast<char>(stream & 0xff);
    return head;
}

constexpr unsigned char headers_type = 0x1;
constexpr unsigned char end_stream = 0x1;
constexpr unsigned char end_headers = 0x4;

std::string headers_frame(std::uint32_t stream, const std::string& block, unsigned char flags) {
    return frame_head(block.size(), headers_type, flags, stream) + block;
}

// HPACK, literals without indexing against the static table: :method HEAD,
// :scheme http, :path /api/health, :authority x.
const std::string head_health = std::string("\x02\x04HEAD\x86\x04\x0b/api/health\x01\x01x");
// :method GET, :scheme http, :authority x: no :path, a malformed request.
const std::string no_path = std::string("\x82\x86\x01\x01x");
// :method GET, :scheme http, :path /api/health, :authority x.
const std::string get_health = std::string("\x82\x86\x04\x0b/api/health\x01\x01x");

struct Flood {
    const char* name;
    // The frames of the request on `stream`.
    std::function<std::string(std::uint32_t stream)> request;
};

const Flood floods[] = {
    {"HEAD requests",
     [](std::uint32_t id) { return headers_frame(id, head_health, end_stream | end_headers); }},
    {"malformed requests",
     [](std::uint32_t id) { return headers_frame(id, no_path, end_stream | end_headers); }},
    // Heads without an end: every stream stays open, and past the limit
    // each new one is refused.
    {"streams past the limit",
     [](std::uint32_t id) { return headers_frame(id, get_health, end_headers); }},
};

TEST(AbuseBackpressureTest, AClientThatNeverReadsIsHeldBackAndClosedAtTheWriteTimeout) {
    Abused abused(short_write_timeout());
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        const Baseline baseline;
        test::SocketOptions options = raw_socket;
        options.receive_buffer = 4096;
        test::LoopbackSocket socket(abused.port(), options);
        ASSERT_TRUE(socket.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                frame_head(0, 0x4, 0, 0)));
        const int fd = socket.fd();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

        const auto start = std::chrono::steady_clock::now();
        std::size_t peak = 0;
        std::size_t sent = 0;
        std::string pending;
        std::uint32_t stream = 1;
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() < start + 10s) {
            while (pending.size() < 16 * 1024) {
                pending += flood.request(stream);
                stream += 2;
            }
            const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                pending.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 20);
                closed = (p.revents & (POLLERR | POLLHUP)) != 0;
            } else {
                closed = true;
            }
            peak = std::max(peak, baseline.resident_growth());
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(closed) << "still open after " << sent << " bytes of requests";
        EXPECT_LT(took, 5s) << "closed after "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                            << " ms";
        if constexpr (!sanitized) {
            // Unheld, the answers queue at tens of MB a second.
            EXPECT_LT(peak, std::size_t{8} << 20)
                << "resident memory grew by " << peak << " bytes for " << sent << " bytes sent";
        }
    }
    abused.expect_everyone_else_served();
}

}  // namespace
}  // namespace live::e2e::abuse
