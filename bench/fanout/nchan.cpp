/*
 * Makes nginx with the nchan module usable as one of the benchmark's servers: it checks that both
 * are installed, writes the configuration for a run, and feeds nchan from the upstream on a thread
 * of its own. That thread subscribes to the upstream over WebSocket, turns each message it can
 * parse into an event-stream event and posts it to nchan's publisher location, waiting for the
 * answer before the next, which keeps the order. The publisher and subscriber locations share one
 * channel, so clients of /api/sse get what was posted. Other threads see the publisher through a
 * stop flag, a count of published messages and an error text under a mutex.
 */
#include "nchan.hpp"

#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "client/message.hpp"
#include "feed/sse_text.hpp"
#include "test_support/loopback_socket.hpp"
#include "ws_frames.hpp"

namespace fanout {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds the whole series of connection attempts, not a single one.
constexpr auto connect_limit = 10s;
// Bounds each wait for more bytes; an answer that arrives in pieces starts the limit anew with
// every piece.
constexpr auto answer_limit = 10s;

// access() takes a path and does not search PATH, so a bare "nginx" would be looked for in the
// working directory.
bool executable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

// A loopback connection, tried again until the limit while the server
// starts; null after it.
std::unique_ptr<live::test::LoopbackSocket> connect_loopback(std::uint16_t port,
                                                             const std::atomic<bool>& stop) {
    // The stop flag is checked between attempts, so a publisher that is being destroyed does not
    // sit out the full limit. Null therefore means either that the time ran out or that a stop was
    // asked for.
    const auto deadline = Clock::now() + connect_limit;
    while (!stop.load(std::memory_order_relaxed) && Clock::now() < deadline) {
        try {
            return std::make_unique<live::test::LoopbackSocket>(port);
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(50ms);
        }
    }
    return nullptr;
}

// Waits up to limit for bytes and appends them to out; false on the end of
// the connection or the limit.
bool receive_some(live::test::LoopbackSocket& socket, std::string& out,
                  std::chrono::milliseconds limit) {
    // No value and an empty string both count as failure here, as the caller is waiting for an
    // answer. The loop in run() tells them apart: there an empty string only means that the
    // upstream was quiet.
    const std::optional<std::string> received = socket.receive(limit);
    if (!received || received->empty()) {
        return false;
    }
    out += *received;
    return true;
}

// The event's name and its data lines joined by line feeds: nchan's
// EventSource subscriber writes a body line as a "data:" line of its own, and
// the message's X-EventSource-Event header as the "event:" line.
std::pair<std::string_view, std::string> split_event(std::string_view text) {
    // The returned name points into the caller's text, which has to outlive it; the data is a copy
    // of its own. "event: initial", "data: a" and "data: b" on three lines give the name "initial"
    // and the data "a", line feed, "b".
    std::string_view name;
    std::string data;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a line feed takes the rest of the text with it, which ends the loop;
        // adding 1 to npos instead would wrap around to 0 and remove nothing.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.starts_with("event: ")) {
            name = line.substr(7);
        } else if (line.starts_with("data: ")) {
            if (!data.empty()) {
                data += '\n';
            }
            data += line.substr(6);
        }
    }
    return {name, std::move(data)};
}

// The value of a header in a response head, or nothing.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
    // Starts at the first line end, so the status line is never taken for a header. The value
    // returned is a view into head and is valid only as long as that is.
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line =
            head.substr(start, end == std::string_view::npos ? head.size() - start : end - start);
        // The size is compared first so that the colon and the name are read within the line.
        // Header names ignore case, hence strncasecmp: "Content-Length: 5" matches
        // "content-length" and gives "5".
        if (line.size() > name.size() && line[name.size()] == ':' &&
            strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            return value;
        }
        at = end;
    }
    return std::nullopt;
}

}  // namespace

// Nothing means that nchan can be run; otherwise the text names the first thing that is missing,
// and main() prints it as the reason for skipping the server.
std::optional<std::string> nchan_missing(const Options& options) {
    if (!executable(options.nginx)) {
        return "no nginx at " + options.nginx + " (install the nginx package, or give --nginx)";
    }
    if (!std::filesystem::exists(options.nchan_module)) {
        return "no nchan module at " + options.nchan_module +
               " (install libnginx-mod-nchan, or give --nchan-module)";
    }
    return std::nullopt;
}

// Returns the whole nginx.conf as text and writes nothing itself. The pid file, the error log and
// the temporary directories all lie under the directory of the setup, so a run does not touch
// those of an installed nginx.
std::string nchan_config(const Options& options, const NchanSetup& setup) {
    const std::string& dir = setup.directory;
    const std::string listen = "127.0.0.1:" + std::to_string(setup.port);
    std::string text;
    text += "# Written by fanout for one run; nginx -p " + dir + " -c " + dir + "/nginx.conf\n";
    text += "load_module " + options.nchan_module + ";\n";
    text += "worker_processes " + std::to_string(setup.workers) + ";\n";
    text += "worker_rlimit_nofile " + std::to_string(setup.open_files) + ";\n";
    text += "pid " + dir + "/nginx.pid;\n";
    text += "error_log " + dir + "/error.log warn;\n";
    text += "events {\n    worker_connections " + std::to_string(setup.open_files) +
            ";\n    multi_accept on;\n}\n";
    text += "http {\n";
    text += "    access_log off;\n";
    // nginx has a temporary path for each of these modules, with defaults fixed when it was built;
    // all five are moved into the run's directory.
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        text += "    " + std::string(kind) + "_temp_path " + dir + "/" + kind + "_temp;\n";
    }
    // The publisher posts all its messages over one connection; high limits keep nginx from
    // closing it after a number of requests or a short pause.
    text += "    keepalive_requests 10000000;\n";
    text += "    keepalive_timeout 3600s;\n";
    text += "    tcp_nodelay on;\n";
    text += "    nchan_shared_memory_size 256m;\n";
    // Asked for, though nchan writes its event stream past nginx's body
    // filters: the response comes neither compressed nor chunked.
    text += "    gzip on;\n    gzip_types text/event-stream;\n    gzip_min_length 0;\n";
    text += "    server {\n        listen " + listen + " backlog=4096;\n";
    text += "        location = /api/sse {\n";
    text += "            nchan_subscriber eventsource;\n";
    // The same channel id as in the publisher location below; with different ids the subscribers
    // would wait on a channel that nobody posts to.
    text += "            nchan_channel_id race;\n";
    // A new client starts with the oldest message still buffered. For it to begin with the
    // "initial" event, the buffer length below has to cover every message published since then.
    text += "            nchan_subscriber_first_message oldest;\n";
    text += "        }\n";
    text += "        location = " + std::string(nchan_publish_path) + " {\n";
    text += "            allow 127.0.0.1;\n            deny all;\n";
    text += "            nchan_publisher http;\n";
    text += "            nchan_channel_id race;\n";
    text += "            nchan_message_buffer_length " + std::to_string(setup.buffered_messages) +
            ";\n";
    // 0 means that messages do not expire by age, so only the buffer length decides what a late
    // client can still replay.
    text += "            nchan_message_timeout 0;\n";
    text += "            client_max_body_size 64m;\n";
    // As large as the biggest body allowed, so that nginx keeps a posted message in memory instead
    // of writing it to a temporary file.
    text += "            client_body_buffer_size 64m;\n";
    text += "        }\n";
    text += "        location / {\n            return 404;\n        }\n";
    text += "    }\n}\n";
    return text;
}

NchanPublisher::NchanPublisher(std::uint16_t upstream_port, std::uint16_t nginx_port)
    : upstream_port_(upstream_port), nginx_port_(nginx_port), thread_([this] { run(); }) {}

// join() waits until run() has noticed the flag. That can take as long as the wait it is in, such
// as one for an answer from nginx.
NchanPublisher::~NchanPublisher() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
}

std::int64_t NchanPublisher::cpu_ns() const {
    clockid_t clock{};
    // CPU time of the publisher thread alone, so its work can be told apart from the rest of the
    // process. native_handle() is not const, hence the cast. 0 means that the clock could not be
    // read.
    timespec time{};
    if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0 ||
        ::clock_gettime(clock, &time) != 0) {
        return 0;
    }
    return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

std::string NchanPublisher::error() const {
    const std::lock_guard lock(mutex_);
    return error_;
}

void NchanPublisher::fail(const std::string& reason) {
    const std::lock_guard lock(mutex_);
    // The first reason is kept, because later failures are often only its consequences.
    if (error_.empty()) {
        error_ = "publisher: " + reason;
    }
}

// The body of the publisher thread: upgrade, subscribe, connect to nginx, then forward until
// stopped or failed. Every failure is recorded through fail() and ends the thread; nothing is
// thrown from here on purpose, as an exception leaving a thread ends the process.
void NchanPublisher::run() {
    const std::unique_ptr<live::test::LoopbackSocket> upstream =
        connect_loopback(upstream_port_, stop_);
    if (!upstream) {
        fail("no connection to the upstream");
        return;
    }
    const std::string upgrade =
        "GET /signalr/connect HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(upstream_port_) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    std::string answer;
    if (!upstream->send(upgrade)) {
        fail("upstream upgrade not sent");
        return;
    }
    while (answer.find("\r\n\r\n") == std::string::npos) {
        // The size limit stops a peer that keeps sending without ever ending the response head.
        if (!receive_some(*upstream, answer, answer_limit) || answer.size() > 16 * 1024) {
            fail("upstream upgrade failed");
            return;
        }
    }
    if (!answer.starts_with("HTTP/1.1 101")) {
        fail("upstream refused the upgrade: " + answer.substr(0, answer.find('\r')));
        return;
    }
    ws::MessageReader frames;
    const std::size_t body = answer.find("\r\n\r\n") + 4;
    // The upstream may send its first frames together with the upgrade answer. Whatever follows
    // the blank line is already WebSocket data and has to reach the reader, or the stream would
    // start in the middle.
    frames.feed(answer.data() + body, answer.size() - body);
    std::string subscription;
    // WebSocket requires a client to mask the frames it sends; a server has to reject unmasked
    // ones.
    const std::array<std::uint8_t, 4> mask = {0x12, 0x34, 0x56, 0x78};
    ws::append_frame(subscription, ws::text_opcode, ws::subscribe_frame, &mask);
    if (!upstream->send(subscription)) {
        fail("subscription not sent");
        return;
    }

    std::unique_ptr<live::test::LoopbackSocket> nginx = connect_loopback(nginx_port_, stop_);
    if (!nginx) {
        fail("no connection to nginx");
        return;
    }

    // One POST, its answer read whole; a connection that nginx closed between
    // two requests is opened again once.
    const auto publish = [&](const std::string& event) {
        const auto [name, data] = split_event(event);
        std::string request = "POST " + std::string(nchan_publish_path) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                              "X-EventSource-Event: " +
                              std::string(name) +
                              "\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n";
        request += data;
        // Two attempts in all: a connection found closed is replaced and the same request is sent
        // once more. Once part of an answer has come there is no retry, since the message may
        // already be in the channel and would reach clients twice.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!nginx || !nginx->send(request)) {
                nginx = connect_loopback(nginx_port_, stop_);
                continue;
            }
            std::string response;
            std::size_t head_end = std::string::npos;
            std::size_t length = 0;
            while (!stop_.load(std::memory_order_relaxed)) {
                if (head_end == std::string::npos) {
                    head_end = response.find("\r\n\r\n");
                    if (head_end != std::string::npos) {
                        // The head is passed with the line end of its last header but without the
                        // blank line. A missing content-length counts as 0, so the answer is
                        // complete as soon as its head is.
                        const auto value = header_value(
                            std::string_view(response).substr(0, head_end + 2), "content-length");
                        length = value ? std::strtoul(std::string(*value).c_str(), nullptr, 10) : 0;
                    }
                }
                // The 4 is the blank line's "\r\n\r\n". Reading the body to its end keeps the
                // connection in step: left-over bytes would be taken for the start of the next
                // answer.
                if (head_end != std::string::npos && response.size() >= head_end + 4 + length) {
                    break;
                }
                if (!receive_some(*nginx, response, answer_limit)) {
                    break;
                }
            }
            if (head_end == std::string::npos) {
                if (!response.empty() || attempt == 1) {
                    fail("no answer from nchan's publisher location");
                    return false;
                }
                nginx = connect_loopback(nginx_port_, stop_);
                continue;
            }
            // The publisher location answers 201 or 202 for an accepted message, depending on
            // whether subscribers were there to receive it.
            if (!response.starts_with("HTTP/1.1 201") && !response.starts_with("HTTP/1.1 202")) {
                fail("nchan refused a message: " + response.substr(0, response.find('\r')));
                return false;
            }
            // Counted only after nginx has accepted the message; with release order, a thread that
            // reads the count with acquire also sees what was done before it.
            published_.fetch_add(1, std::memory_order_release);
            return true;
        }
        fail("the connection to nchan's publisher location failed");
        return false;
    };

    bool running = true;
    while (running && !stop_.load(std::memory_order_relaxed)) {
        // Handles every complete message before reading again, so frames that came with the
        // upgrade answer are published without waiting for more bytes.
        while (auto message = frames.next()) {
            if (message->opcode == ws::close_opcode) {
                fail("the upstream closed the connection");
                running = false;
                break;
            }
            if (message->opcode != ws::text_opcode) {
                continue;
            }
            std::optional<client::Message> parsed = client::message::parse(message->payload);
            // Text that does not parse as a message yields no event and is passed over without
            // ending the publisher.
            if (!parsed) {
                continue;
            }
            // nchan keeps no state: the relay's "initial" event, published
            // first, and the updates after it are what a client replays.
            if (!publish(live::feed::sse_event(*parsed))) {
                running = false;
                break;
            }
        }
        if (frames.failed()) {
            fail("malformed frame from the upstream");
            break;
        }
        if (!running) {
            break;
        }
        // The short limit lets the loop look at the stop flag about ten times a second while the
        // upstream is quiet. An empty result then feeds nothing and goes round again.
        const std::optional<std::string> received = upstream->receive(100ms);
        if (!received) {
            fail("the upstream connection ended");
            break;
        }
        frames.feed(received->data(), received->size());
    }
}

}  // namespace fanout
