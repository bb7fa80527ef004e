/*
 * Puts a CPU price on compressing one text once and sending the same bytes to many loopback
 * connections. The text becomes a single compressed buffer framed as one HTTP chunk; then all the
 * connected pairs are made, and after that a second thread reads while the calling thread writes
 * to one socket after another. The byte count belongs to the reading thread until the join; the
 * caller then compares it with the expected total.
 */
#include "shared_compression.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "clock.hpp"

namespace fanout {

namespace {

std::string compress_once(const std::string& text) {
    z_stream z{};
    // Negative window bits make zlib write raw deflate with no header or trailer of its own, so
    // the gzip header is put in front by hand.
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
    std::string out(10, '\0');  // the gzip member header (RFC 1952)
    const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
    std::memcpy(out.data(), header, sizeof header);
    out.resize(10 + deflateBound(&z, static_cast<uLong>(text.size())) + 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data() + 10);
    z.avail_out = static_cast<uInt>(out.size() - 10);
    // A sync flush brings out all the input so far and ends on a byte boundary without closing the
    // stream: a client can decode the whole text although no final block follows.
    deflate(&z, Z_SYNC_FLUSH);
    // With a buffer of 1026 bytes avail_out starts at 1016; if deflate writes 400 it ends at 616,
    // and 1026 - 616 = 410 keeps the header and the output.
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

SharedCompressionCost measure_shared_compression(const std::string& text, std::size_t clients) {
    SharedCompressionCost cost;
    cost.text_bytes = text.size();

    const std::int64_t compress_start = thread_cpu_ns();
    const std::string compressed = compress_once(text);
    char size_line[32];
    // The size is hexadecimal and counts the gzip header but not the framing: 410 bytes give the
    // line "19a", and the chunk is 5 + 410 + 2 = 417 bytes long.
    const int size_length =
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", compressed.size());
    std::string chunk(size_line, static_cast<std::size_t>(size_length));
    chunk += compressed;
    chunk += "\r\n";
    cost.compress_ms = static_cast<double>(thread_cpu_ns() - compress_start) / 1e6;
    cost.compressed_bytes = compressed.size();

    // Connected pairs over loopback: the writer's ends stay blocking, the
    // reader's ends go to an epoll set on another thread.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one; getsockname writes it back into address
    // for the connects below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(std::string("peer listener: ") + std::strerror(errno));
    }
    std::vector<int> writers;
    std::vector<int> readers;
    for (std::size_t i = 0; i < clients; ++i) {
        const int reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (reader < 0 || ::connect(reader, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            throw std::runtime_error(std::string("peer connect: ") + std::strerror(errno));
        }
        const int writer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (writer < 0) {
            throw std::runtime_error(std::string("peer accept: ") + std::strerror(errno));
        }
        ::fcntl(reader, F_SETFL, O_NONBLOCK);
        const timeval limit{10, 0};  // a writer never waits for ever on a stuck reader
        ::setsockopt(writer, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        readers.push_back(reader);
        writers.push_back(writer);
    }
    ::close(listener);

    const std::uint64_t expected = static_cast<std::uint64_t>(chunk.size()) * clients;
    std::uint64_t received = 0;
    std::thread reading([&] {
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        for (int fd : readers) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        }
        std::vector<char> buffer(256 * 1024);
        // If a write fails the total is never reached, and the deadline ends the loop; the 100 ms
        // wait lets it be checked while no data comes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (received < expected && std::chrono::steady_clock::now() < deadline) {
            epoll_event events[256];
            const int n = ::epoll_wait(epoll, events, 256, 100);
            for (int i = 0; i < n; ++i) {
                for (;;) {
                    const ssize_t got = ::recv(events[i].data.fd, buffer.data(), buffer.size(), 0);
                    if (got <= 0) {
                        break;
                    }
                    received += static_cast<std::uint64_t>(got);
                }
            }
        }
        ::close(epoll);
    });

    const std::int64_t writes_start = thread_cpu_ns();
    for (int fd : writers) {
        std::string_view rest(chunk);
        while (!rest.empty()) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            // An error or the send timeout gives up on this connection only; the missing bytes
            // later leave complete false.
            if (n <= 0) {
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Taken before the join; being thread CPU time, it leaves out waits inside send and the
    // reader's work.
    cost.writes_ms = static_cast<double>(thread_cpu_ns() - writes_start) / 1e6;
    reading.join();
    cost.complete = received == expected;
    for (int fd : writers) {
        ::close(fd);
    }
    for (int fd : readers) {
        ::close(fd);
    }
    return cost;
}

}  // namespace fanout
