/*
 * Opens non-blocking loopback connections and takes each through connect, request and reads,
 * driven by repeated poll() calls. Each epoll event carries a client's index, by which handle()
 * finishes the connect, writes or reads; read() turns the bytes into decoded events and updates
 * counters shared by the whole pool. A failure ends in drop(), which closes that one connection
 * and leaves the others running. A measurement calls start_window(), polls, sets the last stamp
 * with end_window(), polls on until late updates are in, and then takes the results from
 * window_counts(), which empties the latency lists.
 */
#include "client_pool.hpp"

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
#include "h2_stream.hpp"

namespace fanout {

namespace {

// The topics value goes into the URL as it stands, so a plan must already hold it in URL form.
std::string path_of(const ClientPlan& plan) {
    return plan.topics.empty() ? std::string("/api/sse") : "/api/sse?topics=" + plan.topics;
}

}  // namespace

struct ClientPool::Client {
    // plan has to stay declared ahead of h2, last_seq and seq_known: their initialisers read the
    // member, and plan_ is moved from by then. A returning client starts at its old stamp, so a
    // gap at the resume point counts as skipped: resume_seq 10 and a first update 13 give 2.
    Client(bool check_json, Variant variant, std::uint16_t port, ClientPlan plan_)
        : plan(std::move(plan_)),
          decoder(check_json, variant == Variant::h2 ? StreamDecoder::Framing::body_only
                                                     : StreamDecoder::Framing::http1),
          h2(variant == Variant::h2
                 ? std::make_unique<H2Stream>(port, path_of(plan), plan.last_event_id)
                 : nullptr),
          last_seq(plan.resume_seq),
          seq_known(plan.resume_seq != UINT64_MAX) {}
    ClientPlan plan;
    std::size_t index = 0;  // in clients_, the epoll tag
    // Is -1 before the socket exists and again after drop(), so the destructor does not close it
    // twice.
    int fd = -1;
    bool connecting = true;
    bool failed = false;
    // Must start equal to what open() registers, since watch() skips the system call when nothing
    // changes.
    std::uint32_t watched = EPOLLOUT;  // its events in the epoll set
    StreamDecoder decoder;
    std::unique_ptr<H2Stream> h2;  // over HTTP/2 only
    std::int64_t opened_ns = 0;
    std::int64_t first_event_ns = 0;
    bool started = false;  // its first event came
    std::uint64_t initials = 0;
    // Set by mark(); back() takes any difference from initials as a new "initial".
    std::uint64_t initials_at_mark = 0;
    std::uint64_t last_seq = UINT64_MAX;  // none yet
    // last_seq is the stamp of the update before the next one: false after an
    // "initial", whose state holds stamps the stream never delivered.
    bool seq_known = false;
    std::uint64_t window_updates = 0;
    std::uint64_t bytes = 0;
    // bytes as it stood at start_window(), so that the difference is the window's traffic.
    std::uint64_t bytes_at_window = 0;
};

// The upstream is kept by reference and must outlive the pool. One read buffer serves all clients,
// because read() decodes its bytes before the next read overwrites them.
ClientPool::ClientPool(std::uint16_t port, Variant variant, const Upstream& upstream)
    : port_(port),
      variant_(variant),
      upstream_(upstream),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      buffer_(256 * 1024) {
    if (epoll_ < 0) {
        throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
    }
}

// Serves HTTP/1.1 only; over HTTP/2 the path and the last event id went to the H2Stream when the
// client was built.
std::string ClientPool::request_of(const ClientPlan& plan) const {
    std::string request = "GET " + path_of(plan) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nAccept: text/event-stream\r\nCache-Control: no-cache\r\n"
                          "Origin: http://localhost:8080\r\n";
    if (variant_ == Variant::gzip) {
        request += "Accept-Encoding: gzip, deflate, br\r\n";
    }
    if (!plan.last_event_id.empty()) {
        request += "Last-Event-ID: " + plan.last_event_id + "\r\n";
    }
    request += "\r\n";
    return request;
}

ClientPool::~ClientPool() {
    for (auto& client : clients_) {
        if (client->fd >= 0) {
            ::close(client->fd);
        }
    }
    ::close(epoll_);
}

void ClientPool::open(std::size_t count) {
    open(std::vector<ClientPlan>(count));
}

// A connection that fails here is recorded by drop() and the loop goes on with the next plan, so
// callers learn of it from failed() and first_error().
void ClientPool::open(const std::vector<ClientPlan>& plans) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    for (const ClientPlan& plan : plans) {
        // clients_ is still empty only for the pool's very first client, so later calls of open()
        // add none that check the JSON.
        auto client = std::make_unique<Client>(clients_.empty(), variant_, port_, plan);
        Client& c = *client;
        c.index = clients_.size();
        // Stored before the socket is made, so a client that fails at once still counts in
        // opened(). The reference c stays valid as the vector grows, because the client itself
        // lives on the heap.
        clients_.push_back(std::move(client));
        // Taken before socket() and connect(), so time_to_initial_ms() includes the connection
        // setup.
        c.opened_ns = realtime_ns();
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            drop(c, std::string("socket: ") + std::strerror(errno));
            continue;
        }
        const int one = 1;
        ::setsockopt(c.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        // EINPROGRESS is the normal answer of a non-blocking connect; handle() learns the outcome
        // once the socket reports an event.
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

// Takes up to 512 events a call. The sockets are level-triggered, so whatever is left unread or
// did not fit is reported again by the next call.
void ClientPool::poll(int timeout_ms) {
    epoll_event events[512];
    // On an error, such as an interrupting signal, n is -1 and the loop does not run.
    const int n = ::epoll_wait(epoll_, events, 512, timeout_ms);
    for (int i = 0; i < n; ++i) {
        handle(*clients_[events[i].data.u64], events[i].events);
    }
}

void ClientPool::handle(Client& client, std::uint32_t events) {
    if (client.failed) {
        return;
    }
    if (client.connecting) {
        // The result of a non-blocking connect is left in SO_ERROR; zero together with EPOLLOUT
        // means that the connection stands.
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
        send_request(client);
        return;
    }
    // Write first, then read only if something besides EPOLLOUT was reported. Hang-ups and errors
    // count as such, and the read brings out their cause.
    if (client.h2 && (events & EPOLLOUT) != 0) {
        write_h2(client);
        if (client.failed || (events & ~EPOLLOUT) == 0) {
            return;
        }
    }
    read(client);
}

void ClientPool::send_request(Client& client) {
    if (client.h2) {
        write_h2(client);
        return;
    }
    // The request is far smaller than any socket buffer: one send.
    const std::string request = request_of(client.plan);
    if (::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        drop(client, std::string("send: ") + std::strerror(errno));
        return;
    }
    // Waiting for EPOLLOUT any longer would wake every poll() at once, since an idle socket is
    // nearly always writable.
    watch(client, EPOLLIN);
}

void ClientPool::watch(Client& client, std::uint32_t events) {
    if (events == client.watched) {
        return;
    }
    client.watched = events;
    epoll_event event{};
    event.events = events;
    event.data.u64 = client.index;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd, &event);
}

// Writes what the HTTP/2 session has queued, and watches the socket for
// writing only while some of it is left.
void ClientPool::write_h2(Client& client) {
    if (!client.h2->send(client.fd)) {
        drop(client, client.h2->error());
        return;
    }
    watch(client, EPOLLIN | (client.h2->wants_write() ? EPOLLOUT : 0U));
}

// One recvmsg per call gives the bytes and, as a control message, the kernel's receive time. All
// events decoded from these bytes share that one arrival time, so the time this program took to
// get to the socket stays out of the latencies.
void ClientPool::read(Client& client) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec io{buffer_.data(), buffer_.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(client.fd, &message, 0);
    if (n < 0) {
        // Neither of these is a failure: the socket stays in the epoll set and is reported again
        // when it has data.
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
    const std::int64_t read_at = realtime_ns();
    // Without a kernel stamp the time of the read stands in, which makes this read's delay zero;
    // the two counters tell how often that happened.
    if (arrival != 0) {
        ++kernel_times_;
    } else {
        arrival = read_at;
        ++user_times_;
    }
    // Delays are collected from start_window() to end_window() only, while updates inside the
    // window are still counted if they arrive later. The wall clock can be set back, so negative
    // delays become 0.
    if (window_first_ != UINT64_MAX && window_last_ == UINT64_MAX) {
        read_delays_us_.push_back(static_cast<std::uint32_t>(
            std::clamp<std::int64_t>((read_at - arrival) / 1000, 0, UINT32_MAX)));
    }
    bytes_read_ += static_cast<std::uint64_t>(n);
    client.bytes += static_cast<std::uint64_t>(n);
    events_.clear();
    const std::string_view bytes(buffer_.data(), static_cast<std::size_t>(n));
    if (client.h2) {
        // What the session answers (SETTINGS acknowledgements, WINDOW_UPDATEs)
        // goes out right away.
        if (!client.h2->receive(bytes, client.decoder, events_)) {
            drop(client, client.h2->error());
        } else {
            write_h2(client);
        }
    } else if (!client.decoder.feed(bytes, events_)) {
        drop(client, client.decoder.error());
    }
    // Runs after a drop as well: what was decoded before the failure still counts, and nothing
    // below uses the descriptor.
    for (const Event& event : events_) {
        invalid_ += event.valid ? 0 : 1;
        if (event.kind != EventKind::initial && event.kind != EventKind::update) {
            continue;
        }
        if (!client.started) {
            client.started = true;
            client.first_event_ns = arrival;
            ++ready_;
        }
        if (event.kind == EventKind::initial) {
            ++initials_;
            if (client.initials++ > 0) {
                ++resyncs_;
            }
            // last_seq is kept, so an update at or below it still counts as repeated, but the jump
            // to the next stamp is not taken for a loss.
            client.seq_known = false;
            continue;
        }
        ++updates_;
        if (!event.seq) {
            ++unstamped_;
            continue;
        }
        const std::uint64_t seq = *event.seq;
        // With last_seq at 10, a stamp of 14 skips 3 (11, 12 and 13), while 10 or lower is a
        // repeat. last_seq then follows the new stamp even when it is lower.
        if (client.last_seq != UINT64_MAX && seq <= client.last_seq) {
            ++out_of_order_;
            ++repeated_;
        } else if (client.seq_known && seq > client.last_seq + 1) {
            skipped_ += seq - client.last_seq - 1;
        }
        client.last_seq = seq;
        client.seq_known = true;
        // Before the first start_window() both bounds are UINT64_MAX, which keeps ordinary stamps
        // out.
        if (seq >= window_first_ && seq <= window_last_) {
            ++client.window_updates;
            const auto latency = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                (arrival - upstream_.send_time(seq)) / 1000, 0, UINT32_MAX));
            latencies_us_.push_back(latency);
            // With a window from 100 on, stamp 105 uses slot 5 and the list grows to 6. Slots
            // still at UINT32_MAX had no delivery, and window_counts() leaves them out.
            const std::size_t slot = seq - window_first_;
            if (slot >= first_latencies_us_.size()) {
                first_latencies_us_.resize(slot + 1, UINT32_MAX);
            }
            first_latencies_us_[slot] = std::min(first_latencies_us_[slot], latency);
        }
    }
}

// Acts once per client, so failed_ counts clients, not errors, and first_error_ keeps the earliest
// reason in the pool.
void ClientPool::drop(Client& client, const std::string& reason) {
    if (client.failed) {
        return;
    }
    client.failed = true;
    ++failed_;
    if (first_error_.empty()) {
        first_error_ = reason;
    }
    if (client.fd >= 0) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, client.fd, nullptr);
        ::close(client.fd);
        client.fd = -1;
    }
}

// An open end, UINT64_MAX, lets updates count before the last stamp is known. Totals over the
// whole life, such as skipped_ and repeated_, are not reset.
void ClientPool::start_window(std::uint64_t first) {
    window_first_ = first;
    window_last_ = UINT64_MAX;
    out_of_order_ = 0;
    latencies_us_.clear();
    first_latencies_us_.clear();
    read_delays_us_.clear();
    for (auto& client : clients_) {
        client->window_updates = 0;
        client->bytes_at_window = client->bytes;
    }
}

// Dropped clients are passed over, so this is also true when none is left; check failed() beside
// it.
bool ClientPool::caught_up(std::uint64_t seq) const noexcept {
    for (const auto& client : clients_) {
        if (!client->failed && (client->last_seq == UINT64_MAX || client->last_seq < seq)) {
            return false;
        }
    }
    return true;
}

void ClientPool::mark() noexcept {
    for (auto& client : clients_) {
        client->initials_at_mark = client->initials;
    }
}

bool ClientPool::back(std::uint64_t seq) const noexcept {
    for (const auto& client : clients_) {
        if (client->failed) {
            continue;
        }
        // last_seq starts at resume_seq, so a value still equal to it proves nothing about this
        // connection.
        const bool updated = client->last_seq != UINT64_MAX && client->last_seq >= seq &&
                             client->last_seq != client->plan.resume_seq;
        if (!updated && client->initials == client->initials_at_mark) {
            return false;
        }
    }
    return true;
}

// Call it once per window, after end_window(): the latency lists are moved out, and without a last
// stamp expected is 0 and no loss is seen.
WindowCounts ClientPool::window_counts() {
    WindowCounts counts;
    const std::uint64_t expected = window_last_ >= window_first_ && window_last_ != UINT64_MAX
                                       ? window_last_ - window_first_ + 1
                                       : 0;
    for (const auto& client : clients_) {
        if (client->failed) {
            continue;
        }
        counts.delivered += client->window_updates;
        // A window from 100 to 199 expects 100 updates; a client that got 97 adds 3.
        counts.lost += expected > client->window_updates ? expected - client->window_updates : 0;
        const std::size_t group = client->plan.group;
        // Group numbers index the two vectors directly, so groups without clients below the
        // highest one show up as zeros.
        if (group >= counts.group_bytes.size()) {
            counts.group_bytes.resize(group + 1, 0);
            counts.group_clients.resize(group + 1, 0);
        }
        counts.group_bytes[group] += client->bytes - client->bytes_at_window;
        ++counts.group_clients[group];
    }
    counts.out_of_order = out_of_order_;
    counts.latencies_us = std::move(latencies_us_);
    // A moved-from vector has no specified content, so it is cleared before reuse.
    latencies_us_.clear();
    for (std::uint32_t first : first_latencies_us_) {
        if (first != UINT32_MAX) {
            counts.first_latencies_us.push_back(first);
        }
    }
    first_latencies_us_.clear();
    counts.read_delays_us = std::move(read_delays_us_);
    read_delays_us_.clear();
    return counts;
}

std::vector<double> ClientPool::time_to_initial_ms() const {
    std::vector<double> times;
    for (const auto& client : clients_) {
        if (client->started) {
            times.push_back(static_cast<double>(client->first_event_ns - client->opened_ns) / 1e6);
        }
    }
    return times;
}

// Meant to be called before this pool goes away; the plans can then be given to open() of another
// one. A client without any update keeps UINT64_MAX and so returns with no known stamp.
std::vector<ClientPlan> ClientPool::comebacks() const {
    std::vector<ClientPlan> plans;
    for (const auto& client : clients_) {
        if (client->failed) {
            continue;
        }
        ClientPlan plan = client->plan;
        plan.last_event_id = client->decoder.last_id();
        plan.resume_seq = client->last_seq;
        plans.push_back(std::move(plan));
    }
    return plans;
}

}  // namespace fanout
