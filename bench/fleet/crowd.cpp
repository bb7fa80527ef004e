/*
 * Opens event-stream connections from one thread and turns what they receive into latency and
 * delivery figures per group. poll hands each ready socket to handle, which finishes the connect,
 * sends the request and from then on calls read; read decodes the bytes and passes the events to
 * take. A connection that fails leaves through drop. start_window and end_window decide which
 * updates take times, and result sums up afterwards. Nothing here locks, so the calls belong on
 * one thread.
 */
#include "crowd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "clock.hpp"

namespace fleetbench {

// What the clients of one port share. start_window clears the latencies, receipt times, read
// delays, bytes_read and user_timed_reads; the other counts run over the group's whole life.
struct Crowd::Group {
    std::uint16_t port = 0;
    std::string request;
    std::size_t opened = 0;
    std::size_t ready = 0;
    std::size_t failed = 0;
    std::string first_error;
    std::uint64_t unstamped = 0;
    std::uint64_t user_timed_reads = 0;
    std::uint64_t bytes_read = 0;
    std::vector<std::uint32_t> latencies_us;
    std::vector<std::int64_t> first_receipt_ns;
    std::vector<std::uint32_t> read_delays_us;
};

struct Crowd::Client {
    std::size_t index = 0;  // in clients_, the epoll tag
    std::size_t group = 0;
    int fd = -1;
    bool connecting = true;
    bool failed = false;
    bool ready = false;
    EventStream stream;
    StreamCheck check;
    std::uint64_t last_stamp = UINT64_MAX;  // none yet
    // Each timed update counts, repeats too, so this can exceed the number of frames in the
    // window.
    std::uint64_t window_updates = 0;
};

Crowd::Crowd(const std::vector<std::uint16_t>& ports, bool gzip, const fanout::Upstream& upstream)
    : upstream_(upstream), epoll_(::epoll_create1(EPOLL_CLOEXEC)), buffer_(256 * 1024) {
    if (epoll_ < 0) {
        throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
    }
    for (const std::uint16_t port : ports) {
        auto group = std::make_unique<Group>();
        group->port = port;
        group->request = "GET /api/sse HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nAccept: text/event-stream\r\nCache-Control: no-cache\r\n" +
                         (gzip ? "Accept-Encoding: gzip, deflate, br\r\n" : "") + "\r\n";
        groups_.push_back(std::move(group));
    }
}

Crowd::~Crowd() {
    for (auto& client : clients_) {
        if (client->fd >= 0) {
            ::close(client->fd);
        }
    }
    ::close(epoll_);
}

std::size_t Crowd::opened(std::size_t group) const noexcept {
    return groups_[group]->opened;
}
std::size_t Crowd::ready(std::size_t group) const noexcept {
    return groups_[group]->ready;
}
std::size_t Crowd::failed(std::size_t group) const noexcept {
    return groups_[group]->failed;
}

// A client goes into clients_ before its socket exists, so a failure here still counts as opened
// and failed. Entries are never removed, which keeps each index valid as an epoll tag.
void Crowd::open(std::size_t group, std::size_t count) {
    Group& g = *groups_[group];
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(g.port);
    for (std::size_t i = 0; i < count; ++i) {
        auto client = std::make_unique<Client>();
        Client& c = *client;
        c.index = clients_.size();
        c.group = group;
        clients_.push_back(std::move(client));
        ++g.opened;
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            drop(c, std::string("socket: ") + std::strerror(errno));
            continue;
        }
        const int one = 1;
        ::setsockopt(c.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            drop(c, std::string("connect: ") + std::strerror(errno));
            continue;
        }
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.u64 = c.index;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
    }
}

void Crowd::poll(int timeout_ms) {
    epoll_event events[512];
    // The set is level-triggered: sockets beyond these 512, or with bytes left after one read, are
    // reported again on a later call. An error gives -1 and the loop does nothing.
    const int n = ::epoll_wait(epoll_, events, 512, timeout_ms);
    for (int i = 0; i < n; ++i) {
        handle(*clients_[events[i].data.u64], events[i].events);
    }
}

void Crowd::handle(Client& client, std::uint32_t events) {
    if (client.failed) {
        return;
    }
    if (!client.connecting) {
        read(client);
        return;
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        drop(client, std::string("connect: ") + std::strerror(error));
        return;
    }
    if ((events & EPOLLOUT) == 0) {
        return;
    }
    client.connecting = false;
    // The request is far smaller than any socket buffer: one send.
    const std::string& request = groups_[client.group]->request;
    if (::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        drop(client, std::string("send: ") + std::strerror(errno));
        return;
    }
    // Left on EPOLLOUT, the socket would be reported ready on almost every poll, since it can
    // nearly always be written.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = client.index;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd, &event);
}

// One recvmsg per call, into the buffer all clients share. Every event the read completes gets
// that read's arrival time, even when its first bytes came in an earlier read.
void Crowd::read(Client& client) {
    Group& group = *groups_[client.group];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec io{buffer_.data(), buffer_.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(client.fd, &message, 0);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            drop(client, std::string("recv: ") + std::strerror(errno));
        }
        return;
    }
    if (n == 0) {
        drop(client, "the server closed the connection");
        return;
    }
    std::int64_t arrival = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec t{};
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            arrival = std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
        }
    }
    const std::int64_t read_at = fanout::realtime_ns();
    // True only between start_window and end_window. The read figures go by the moment of the
    // read, whereas take goes by the stamp and still times late arrivals after end_window.
    const bool in_window = window_first_ != UINT64_MAX && window_last_ == UINT64_MAX;
    if (arrival == 0) {
        arrival = read_at;
        group.user_timed_reads += in_window ? 1 : 0;
    }
    if (in_window) {
        group.bytes_read += static_cast<std::uint64_t>(n);
        // Nanoseconds become whole microseconds: a wait of 2,500,000 ns is stored as 2500. The
        // clamp turns a negative difference, possible when the real-time clock is set back, into
        // 0.
        group.read_delays_us.push_back(static_cast<std::uint32_t>(
            std::clamp<std::int64_t>((read_at - arrival) / 1000, 0, UINT32_MAX)));
    }
    events_.clear();
    if (!client.stream.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(n)),
                            events_)) {
        // What came before the fault still counts.
        for (const StreamEvent& event : events_) {
            take(client, event, arrival);
        }
        drop(client, client.stream.error());
        return;
    }
    for (const StreamEvent& event : events_) {
        take(client, event, arrival);
    }
}

void Crowd::take(Client& client, const StreamEvent& event, std::int64_t arrival) {
    Group& group = *groups_[client.group];
    client.check.take(event);
    if (event.kind == EventKind::initial && !client.ready) {
        client.ready = true;
        ++group.ready;
        return;
    }
    if (event.kind != EventKind::update) {
        return;
    }
    if (!event.stamp) {
        ++group.unstamped;
        return;
    }
    const std::uint64_t stamp = *event.stamp;
    if (event.sequence) {
        // emplace keeps the first stamp seen for a sequence, across all groups. If sequence 7 came
        // with stamp 40, a later 7 with 41 adds one mismatch and 40 stays.
        const auto [at, inserted] = stamp_of_sequence_.emplace(*event.sequence, stamp);
        mismatched_ += !inserted && at->second != stamp ? 1 : 0;
    }
    // UINT64_MAX means none and would win every max, so the first stamp replaces it outright. This
    // comes before the window test because caught_up needs stamps outside the window too.
    client.last_stamp =
        client.last_stamp == UINT64_MAX ? stamp : std::max(client.last_stamp, stamp);
    // Before start_window, window_first_ is UINT64_MAX and lower stamps stop here. send_time may
    // only be asked for stamps below sent().
    if (stamp < window_first_ || stamp > window_last_ || stamp >= upstream_.sent()) {
        return;
    }
    ++client.window_updates;
    const std::int64_t latency = arrival - upstream_.send_time(stamp);
    group.latencies_us.push_back(
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(latency / 1000, 0, UINT32_MAX)));
    // With a window from 100, stamp 103 lands in slot 3; the resize fills skipped slots with 0,
    // meaning no receipt yet.
    const std::size_t slot = stamp - window_first_;
    if (slot >= group.first_receipt_ns.size()) {
        group.first_receipt_ns.resize(slot + 1, 0);
    }
    std::int64_t& first = group.first_receipt_ns[slot];
    first = first == 0 ? arrival : std::min(first, arrival);
}

// Only the first call for a client counts, and a group keeps only its first reason. The Client
// itself stays, so its stream counts still reach result.
void Crowd::drop(Client& client, const std::string& reason) {
    if (client.failed) {
        return;
    }
    Group& group = *groups_[client.group];
    client.failed = true;
    ++group.failed;
    if (group.first_error.empty()) {
        group.first_error = reason;
    }
    if (client.fd >= 0) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, client.fd, nullptr);
        ::close(client.fd);
        client.fd = -1;
    }
}

// Failed clients are passed over, as they could hold this false for good; a live one without a
// stamped update keeps it false. With no clients it is true.
bool Crowd::caught_up(std::uint64_t stamp) const noexcept {
    return std::all_of(clients_.begin(), clients_.end(), [stamp](const auto& client) {
        return client->failed || (client->last_stamp != UINT64_MAX && client->last_stamp >= stamp);
    });
}

// Setting window_last_ back to UINT64_MAX leaves the window open until end_window. Stream checks,
// unstamped updates and failures are not reset.
void Crowd::start_window(std::uint64_t first) {
    window_first_ = first;
    window_last_ = UINT64_MAX;
    for (auto& group : groups_) {
        group->latencies_us.clear();
        group->first_receipt_ns.clear();
        group->read_delays_us.clear();
        group->bytes_read = 0;
        group->user_timed_reads = 0;
    }
    for (auto& client : clients_) {
        client->window_updates = 0;
    }
}

GroupResult Crowd::result(std::size_t index) const {
    const Group& group = *groups_[index];
    GroupResult result;
    result.clients = group.opened;
    result.ready = group.ready;
    result.failed = group.failed;
    result.first_error = group.first_error;
    result.unstamped = group.unstamped;
    result.user_timed_reads = group.user_timed_reads;
    result.bytes_read = group.bytes_read;
    result.latencies_us = group.latencies_us;
    result.first_receipt_ns = group.first_receipt_ns;
    result.read_delays_us = group.read_delays_us;
    for (std::size_t k = 0; k < group.first_receipt_ns.size(); ++k) {
        if (group.first_receipt_ns[k] != 0) {
            const std::int64_t latency =
                group.first_receipt_ns[k] - upstream_.send_time(window_first_ + k);
            result.first_latencies_us.push_back(static_cast<std::uint32_t>(
                std::clamp<std::int64_t>(latency / 1000, 0, UINT32_MAX)));
        }
    }
    // Both ends count: 100 to 199 gives 100 frames. Without a finished window this is 0 and
    // nothing counts as missing.
    const std::uint64_t expected =
        window_first_ != UINT64_MAX && window_last_ != UINT64_MAX && window_last_ >= window_first_
            ? window_last_ - window_first_ + 1
            : 0;
    for (const auto& client : clients_) {
        if (client->group != index) {
            continue;
        }
        result.streams += client->check.counts();
        result.faulty_clients += client->check.counts().clean() ? 0 : 1;
        result.delivered += client->window_updates;
        // A client with 97 of 100 adds 3. Failed clients add nothing, and the comparison keeps the
        // unsigned subtraction from wrapping when repeats push the count past expected.
        if (!client->failed && expected > client->window_updates) {
            result.missing += expected - client->window_updates;
        }
    }
    return result;
}

}  // namespace fleetbench
