/*
 * Plays a recording to WebSocket clients over plain TCP or TLS, after a negotiate exchange over
 * HTTP, with faults that can be switched on. One thread runs the coroutines: accept_loop spawns a
 * serve_connection per socket, serve_http answers requests in turn, and a connect request goes on
 * through serve_upgrade to run_websocket, which reads while a spawned play writes. Frames are
 * timed by a connection's own Cursor or by the one SharedClock. What the coroutines observe goes
 * into Received through Impl::update, under the mutex that other threads take in received and
 * wait_for.
 */
#include "replay/server.hpp"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "data/json.hpp"
#include "data/merge.hpp"
#include "text/hex.hpp"

namespace replay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// With this token an operation yields a tuple led by its error code instead of throwing. The
// coroutines below therefore test ec, or ignore it where a cancelled wait is as good as a finished
// one.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The most a request head may take. A read that gathers this much without finding the blank line
// fails, which ends the connection.
constexpr std::size_t head_limit = 64 * 1024;
constexpr std::size_t oversized_message = 64 * 1024 * 1024 + 1;

std::string reason_of(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        // Options::negotiate_status can ask for a status outside this list, and the status line
        // still gets some reason text.
        default:
            return "Status";
    }
}

// A name may come more than once in fields, as Set-Cookie does. Content-Length is added here, so
// callers leave it out of fields and pass the length of the body they write themselves.
std::string response_head(int status,
                          const std::vector<std::pair<std::string, std::string>>& fields,
                          std::size_t content_length) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
    for (const auto& [name, value] : fields) {
        head.append(name).append(": ").append(value).append("\r\n");
    }
    head += "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
    return head;
}

// The form-decoded value of a query parameter, or nothing.
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
    std::size_t q = target.find('?');
    if (q == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        std::size_t eq = pair.find('=');
        // A pair without '=' is all key, because substr takes npos as the rest; its value is then
        // an empty string, which differs from nothing. The key is compared undecoded, and the
        // first match wins.
        if (pair.substr(0, eq) != key) {
            continue;
        }
        std::string value;
        std::string_view raw = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
        // 'tok1%2BAbC+x' decodes to 'tok1+AbC x'. A '%' that is not followed by two hex digits
        // stays as it is.
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '+') {
                value += ' ';
            } else if (raw[i] == '%' && i + 2 < raw.size() && text::hex_digit(raw[i + 1]) >= 0 &&
                       text::hex_digit(raw[i + 2]) >= 0) {
                value += static_cast<char>(text::hex_digit(raw[i + 1]) * 16 +
                                           text::hex_digit(raw[i + 2]));
                i += 2;
            } else {
                value += raw[i];
            }
        }
        return value;
    }
    return std::nullopt;
}

// The path of a request target in origin form or absolute form (as sent to a proxy).
std::string_view path_of(std::string_view target) {
    if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
        std::size_t slash = target.find('/', target.find("//") + 2);
        target = slash == std::string_view::npos ? "/" : target.substr(slash);
    }
    return target.substr(0, target.find('?'));
}

using Clock = std::chrono::steady_clock;

// When a frame at offset is due on a clock started at start, played at speed.
Clock::time_point due_time(Clock::time_point start, std::chrono::milliseconds offset,
                           double speed) {
    // An offset of 1000 ms at speed 2 is due 500 ms after start. The time is absolute, so one late
    // frame does not push back those after it.
    return start +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(
               static_cast<double>(offset.count()) / speed));
}

// Folds one recorded frame into a state as the relay does with what it
// receives: each call's document merged into its topic; a subscription reply
// (recorded after a reconnect) replaces the whole state.
void fold_frame(data::Value& state, std::string_view text) {
    // Text that is not a JSON object leaves the state as it was.
    auto frame = data::read_json(text);
    data::Object* members = frame ? frame->if_object() : nullptr;
    if (members == nullptr) {
        return;
    }
    if (data::Value* reply = members->find("R")) {
        state = std::move(*reply);
        return;
    }
    data::Value* calls = members->find("M");
    if (calls == nullptr || !calls->is_array()) {
        return;
    }
    for (data::Value& call : calls->as_array()) {
        const data::Value* topic = data::find_pointer(call, "/A/0");
        data::Value* document = data::find_pointer(call, "/A/1");
        if (topic == nullptr || !topic->is_string() || document == nullptr) {
            continue;
        }
        // The wrapper gives the document the shape of the state, with the topic at the top level,
        // so one merge into the whole state reaches the right topic.
        data::Object wrapper;
        wrapper.insert_or_assign(topic->as_string(), std::move(*document));
        data::merge(state, data::Value(std::move(wrapper)));
    }
}

// A feed call in the form fold_frame reads, the topic at /A/0 and the document at /A/1. play sends
// it between recorded frames and does not count it as sent.
std::string session_name_frame() {
    return R"({"M":[{"H":"Streaming","M":"feed","A":["SessionInfo",{"Name":"Next Session"},")"
           R"(2024-01-01T00:00:00.000Z"]}]})";
}

}  // namespace

// Accepts the shape {"H":"Streaming","M":"Subscribe","A":[["T1","T2"]]}: one argument, itself an
// array holding nothing but strings. Other members are not looked at, and an empty topic list
// passes.
bool is_subscribe(std::string_view frame) {
    auto value = data::read_json(frame);
    const data::Object* object = value ? value->if_object() : nullptr;
    if (object == nullptr) {
        return false;
    }
    const data::Value* hub = object->find("H");
    const data::Value* method = object->find("M");
    const data::Value* args = object->find("A");
    if (hub == nullptr || method == nullptr || args == nullptr || !hub->is_string() ||
        hub->as_string() != "Streaming" || !method->is_string() ||
        method->as_string() != "Subscribe" || !args->is_array() || args->as_array().size() != 1 ||
        !args->as_array()[0].is_array()) {
        return false;
    }
    for (const data::Value& topic : args->as_array()[0].as_array()) {
        if (!topic.is_string()) {
            return false;
        }
    }
    return true;
}

// The one session of Options::shared_clock, on the server's thread only.
struct SharedClock {
    explicit SharedClock(asio::io_context& ioc) : timer(ioc) {}

    bool started = false;
    // Every frame played, or the frames stopped: nothing more comes.
    bool over = false;
    // Set when the first subscription joins; the frames' offsets count from here.
    Clock::time_point start;
    // Also the index of the next frame to play: connections may send the frames below it.
    std::size_t played = 0;
    // The recording's state with the frames played folded in.
    data::Value state;
    asio::steady_timer timer;
    // The timers of the connections waiting for the next frame.
    std::set<asio::steady_timer*> waiting;

    // Cancelling only queues the waiters' completions, so the set does not change during the loop.
    // A waiter takes its own timer out once it resumes.
    void wake_waiting() {
        for (asio::steady_timer* waiter : waiting) {
            waiter->cancel();
        }
    }
};

// The server's thread shares two things that change with its callers: received, guarded by mutex,
// and the atomic frames_stopped. The options, tls and port are settled before the thread starts
// and stay as they are, so they are read without the lock.
struct Server::Impl {
    explicit Impl(Options o) : options(std::move(o)) {}

    Options options;
    std::optional<ssl::context> tls;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Received received;
    std::atomic<bool> frames_stopped{false};
    std::uint16_t port = 0;
    // Declared after everything that coroutine frames use: destroying the
    // context destroys the frames first.
    asio::io_context ioc{1};
    // Holds a timer that belongs to ioc, as the acceptor does, so both are declared after ioc and
    // destroyed before it.
    SharedClock shared{ioc};
    tcp::acceptor acceptor{ioc};
    std::thread thread;

    // Changes to received go through here, so that threads in wait_for hear of them. The lock is
    // let go before the notify, so a woken thread can take it at once. f runs under the lock and
    // must not take it again.
    template <class F>
    void update(F f) {
        {
            std::lock_guard lock(mutex);
            f(received);
        }
        changed.notify_all();
    }

    // A WebSocket connection opened (+1) or ended (-1).
    void count_websocket(int change) {
        // A copy made under the lock, so that the callback runs without it and may itself call
        // received(). The callback runs on the server's thread and holds up all connections while
        // it lasts.
        WebsocketCounts counts;
        update([&](Received& r) {
            WebsocketCounts& c = r.websockets;
            if (change > 0) {
                ++c.accepted;
                ++c.open;
            } else {
                --c.open;
            }
            // After two openings and one ending, accepted is 2, open is 1 and most_open is 2.
            c.most_open = std::max(c.most_open, c.open);
            counts = c;
        });
        if (options.on_websockets) {
            options.on_websockets(counts);
        }
    }
};

namespace {

using Impl = Server::Impl;

// Reads until the peer goes away; bytes received are recorded as one frame
// (an honest client sends nothing on a connection that was refused).
// clang-tidy 14 reads the coroutine frame's copy of `leftover` as a use after
// the move.
// NOLINTBEGIN(bugprone-use-after-move)
template <class Stream>
asio::awaitable<void> drain(Impl* impl, Stream& stream, std::string leftover) {
    // Bytes that were read along with the request head belong to what the peer sent, so they come
    // first in the record.
    std::string bytes = std::move(leftover);
    char chunk[4096];
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) {
            break;
        }
        bytes.append(chunk, n);
    }
    if (!bytes.empty()) {
        // Recorded once, when the connection has ended; a peer that sent nothing adds no frame.
        impl->update([&](Received& r) { r.frames.push_back(bytes); });
    }
}
// NOLINTEND(bugprone-use-after-move)

template <class Stream>
asio::awaitable<bool> write_all(Stream& stream, std::string bytes) {
    // The buffer only refers to bytes, which is a parameter by value and so lives in this
    // coroutine's frame until the write is done.
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
    co_return !ec;
}

std::string redirect_head(const std::string& location) {
    return response_head(302, {{"Location", location}}, 0);
}

// The negotiate answer (head and body); hands out a fresh token and cookie.
// A plain function: g++ 12 rejects initializer lists inside coroutines.
std::pair<std::string, std::string> make_answer(Impl* impl) {
    const Options& options = impl->options;
    // The first answer gets the token 'tok1+AbC/dEf==' and the affinity 1000003, the second
    // 'tok2+AbC/dEf==' and 2000006. No other answer can slip in between reading the size here and
    // adding the token below, as this runs on the server's one thread without suspending.
    std::size_t n = 0;
    {
        std::lock_guard lock(impl->mutex);
        n = impl->received.tokens.size() + 1;
    }
    // Tokens carry '+', '/' and '=' so that their encoding in the connect
    // query is exercised.
    std::string token = "tok" + std::to_string(n) + "+AbC/dEf==";
    std::string affinity = std::to_string(1000003 * n);
    std::vector<std::string> cookies = options.set_cookies.value_or(std::vector<std::string>{
        "ARRAffinity=" + affinity + "; Path=/; HttpOnly; Domain=" + options.address,
        "ARRAffinitySameSite=" + affinity +
            "; Path=/; HttpOnly; SameSite=None; Secure; Domain=" + options.address});
    // Both lists grow together, so index i in one belongs to index i in the other, which
    // serve_upgrade relies on. When there are no cookies an empty string keeps the place.
    impl->update([&](Received& r) {
        r.tokens.push_back(token);
        r.cookies.push_back(cookies.empty() ? std::string() : cookies.front());
    });

    int status = options.faults.negotiate == NegotiateFault::error_json ? 500 : 200;
    std::string content_type = "application/json; charset=UTF-8";
    std::string body;
    switch (options.faults.negotiate) {
        case NegotiateFault::html:
            content_type = "text/html; charset=utf-8";
            body = "<!DOCTYPE html><html><body><h1>Service Unavailable</h1></body></html>";
            break;
        case NegotiateFault::empty:
            break;
        default: {
            data::Object document{
                {"Url", data::Value("/signalr")},
                {"ConnectionToken", data::Value(token)},
                {"ConnectionId", data::Value("c" + affinity)},
                {"KeepAliveTimeout", data::Value(20.0)},
                {"DisconnectTimeout", data::Value(30.0)},
                {"ConnectionTimeout", data::Value(110.0)},
                {"TryWebSockets", data::Value(true)},
                {"ProtocolVersion", data::Value("1.5")},
                {"TransportConnectTimeout", data::Value(10.0)},
                {"LongPollDelay", data::Value(0.0)},
            };
            body = data::to_json(data::Value(std::move(document)));
        }
    }
    // The overrides come last and win over what the fault chose. The head is built after them, so
    // that Content-Length is that of the final body.
    status = options.negotiate_status.value_or(status);
    body = options.negotiate_body.value_or(body);
    content_type = options.negotiate_content_type.value_or(content_type);

    std::vector<std::pair<std::string, std::string>> fields{{"Content-Type", content_type}};
    for (const std::string& cookie : cookies) {
        fields.emplace_back("Set-Cookie", cookie);
    }
    return {response_head(status, fields, body.size()), body};
}

// Gives true when the connection can take another request, false when serve_http should give it
// up.
template <class Stream>
asio::awaitable<bool> answer_negotiate(Impl* impl, Stream& stream, std::string target,
                                       std::size_t hop, std::string leftover) {
    const Options& options = impl->options;
    asio::steady_timer timer(stream.get_executor());
    // With redirects at 2, a request to the negotiate path is hop 0 and is sent to /hop/1, that
    // one to /hop/2, and there the answer is given. The query goes along each time, and no token
    // is handed out on the way.
    if (hop < options.redirects) {
        std::size_t q = target.find('?');
        std::string location = "/hop/" + std::to_string(hop + 1) +
                               (q == std::string::npos ? std::string() : target.substr(q));
        co_return co_await write_all(stream, redirect_head(location));
    }
    if (options.faults.negotiate == NegotiateFault::never) {
        co_await drain(impl, stream, std::move(leftover));
        co_return false;
    }
    if (options.faults.negotiate_delay.count() > 0) {
        timer.expires_after(options.faults.negotiate_delay);
        co_await timer.async_wait(use_tuple);
    }

    auto [head, body] = make_answer(impl);
    if (!co_await write_all(stream, head)) {
        co_return false;
    }
    if (options.faults.negotiate_body_delay.count() == 0) {
        co_return co_await write_all(stream, body);
    }
    // A slow body: three pieces with a pause before each.
    std::size_t piece = body.size() / 3 + 1;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        timer.expires_after(options.faults.negotiate_body_delay);
        co_await timer.async_wait(use_tuple);
        if (!co_await write_all(stream, body.substr(at, piece))) {
            co_return false;
        }
    }
    co_return true;
}

// Shared by run_websocket, which reads, and play, which writes, so it lives until both are done.
// The reader stops the writer through it: it sets closed and cancels timer, and play looks at
// closed after its waits.
template <class Stream>
struct Session {
    explicit Session(Stream stream) : ws(std::move(stream)), timer(ws.get_executor()) {}
    websocket::stream<Stream> ws;
    asio::steady_timer timer;
    bool closed = false;
};

// The session and the text are held by value, so both outlast the write. A write that succeeds
// after the reader saw the peer go still gives false, which ends the playing.
template <class Stream>
asio::awaitable<bool> send(std::shared_ptr<Session<Stream>> s, std::string text, bool binary) {
    s->ws.binary(binary);
    auto [ec, n] = co_await s->ws.async_write(asio::buffer(text), use_tuple);
    co_return !ec && !s->closed;
}

// Sends no close frame and no TLS shutdown, so the peer sees the connection break. The reader's
// pending read fails as a result, and that ends run_websocket.
template <class Stream>
void drop(Session<Stream>& s) {
    error_code ignored;
    beast::get_lowest_layer(s.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(s.ws).socket().close(ignored);
}

// Half of a text frame written under the WebSocket layer, then the connection
// is dropped.
template <class Stream>
asio::awaitable<void> drop_mid_frame(std::shared_ptr<Session<Stream>> s, std::string text) {
    std::string frame;
    frame += static_cast<char>(0x81);  // FIN, text
    // The header announces the full length, though only half the text follows. A text of 300 bytes
    // gives 126, 0x01, 0x2C and then 150 bytes of text; from 65536 on the length takes eight
    // bytes, highest first.
    if (text.size() < 126) {
        frame += static_cast<char>(text.size());
    } else if (text.size() < 65536) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(text.size() >> 8);
        frame += static_cast<char>(text.size() & 0xFF);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += static_cast<char>((text.size() >> shift) & 0xFF);
        }
    }
    frame += text.substr(0, text.size() / 2);
    co_await write_all(s->ws.next_layer(), std::move(frame));
    drop(*s);
}

// Where a connection is in the recording.
struct Cursor {
    Clock::time_point start = Clock::now();
    // Added to the offsets of the current round; 0 until the recording loops.
    std::chrono::milliseconds round_offset{0};
    std::size_t next = 0;
};

// The next frame of a connection's own playing of the recording, once it is
// due; nothing at the end (unless it loops).
template <class Stream>
asio::awaitable<const Frame*> next_own_frame(Impl* impl, Session<Stream>& s, Cursor& cursor) {
    const Options& options = impl->options;
    const std::vector<Frame>& frames = options.recording.frames;
    // An empty recording ends even when looping, since there is no last frame to take an offset
    // from. With a last offset of 1000 ms the second round starts at 1050 ms and the third at 2100
    // ms.
    if (cursor.next == frames.size()) {
        if (!options.loop || frames.empty()) {
            co_return nullptr;
        }
        // The next round starts one typical frame interval after the last frame.
        cursor.round_offset += frames.back().offset + std::chrono::milliseconds(50);
        cursor.next = 0;
    }
    const Frame& frame = frames[cursor.next++];
    auto due = due_time(cursor.start, cursor.round_offset + frame.offset, options.speed);
    if (due > Clock::now()) {
        s.timer.expires_at(due);
        // The wait also ends early when the reader cancels the timer. The frame is returned all
        // the same, so the caller has to check closed before it sends.
        co_await s.timer.async_wait(use_tuple);
    }
    co_return &frame;
}

// Plays the shared clock's frames to their end, or until the frames stop.
asio::awaitable<void> run_shared_clock(Impl* impl) {
    SharedClock& clock = impl->shared;
    const Options& options = impl->options;
    const std::vector<Frame>& frames = options.recording.frames;
    while (clock.played < frames.size()) {
        auto due = due_time(clock.start, frames[clock.played].offset, options.speed);
        if (due > Clock::now()) {
            clock.timer.expires_at(due);
            co_await clock.timer.async_wait(use_tuple);
        }
        // Looked at after the wait, so a stop takes hold when the next frame falls due, and that
        // frame is not played.
        if (impl->frames_stopped.load()) {
            break;
        }
        // Folding and counting happen without a suspension between them, so a connection that
        // joins finds a state that matches played exactly.
        fold_frame(clock.state, frames[clock.played].text);
        ++clock.played;
        clock.wake_waiting();
    }
    // Set before the waking, so that a resumed connection finds it and ends instead of waiting
    // again.
    clock.over = true;
    clock.wake_waiting();
}

// Joins the shared clock, starting it with the first subscription: the state
// so far, and the cursor on the frame after it.
std::string join_shared_clock(Impl* impl, Cursor& cursor) {
    SharedClock& clock = impl->shared;
    // Taken together before the clock can move on: the state holds the frames below played and the
    // cursor starts at played, so the connection neither misses a frame nor gets one twice.
    cursor.next = clock.played;
    std::string state = data::to_json(clock.state);
    if (!clock.started) {
        // Spawned last: it may run at once, playing the frames already due.
        clock.started = true;
        clock.start = Clock::now();
        asio::co_spawn(impl->ioc, run_shared_clock(impl), asio::detached);
    }
    return state;
}

// The shared clock's next frame for a connection, once it is played; nothing
// when no more comes or the connection ended.
template <class Stream>
asio::awaitable<const Frame*> next_shared_frame(Impl* impl, Session<Stream>& s, Cursor& cursor) {
    SharedClock& clock = impl->shared;
    // A loop, because being woken does not by itself mean that a frame is there. Frames already
    // played are still handed out after the clock is over.
    while (cursor.next >= clock.played) {
        if (clock.over || s.closed) {
            co_return nullptr;
        }
        // A time that never comes, so the wait ends by a cancel: from wake_waiting, or from the
        // reader when the peer has gone.
        s.timer.expires_at(Clock::time_point::max());
        clock.waiting.insert(&s.timer);
        co_await s.timer.async_wait(use_tuple);
        clock.waiting.erase(&s.timer);
    }
    co_return &impl->options.recording.frames[cursor.next++];
}

// Sends the reply with the state, then the frames. The faults are compared with sent while the
// next frame is in hand: a drop_after of 3 lets three frames out and drops the connection when the
// fourth is due, and 0 drops it before the first.
template <class Stream>
asio::awaitable<void> play(Impl* impl, std::shared_ptr<Session<Stream>> s) {
    const Options& options = impl->options;
    const Faults& faults = options.faults;
    Cursor cursor;
    std::string state =
        options.shared_clock ? join_shared_clock(impl, cursor) : options.recording.state;
    if (!co_await send(s, "{\"R\":" + state + ",\"I\":\"1\"}", false)) {
        co_return;
    }
    std::size_t sent = 0;
    for (;;) {
        const Frame* frame = options.shared_clock ? co_await next_shared_frame(impl, *s, cursor)
                                                  : co_await next_own_frame(impl, *s, cursor);
        if (s->closed) {
            co_return;
        }
        if (frame == nullptr) {
            if (options.hold || impl->frames_stopped.load()) {
                co_return;  // the reader keeps the connection open
            }
            co_await s->ws.async_close(websocket::close_code::normal, use_tuple);
            co_return;
        }
        if (faults.drop_after == sent) {
            drop(*s);
            co_return;
        }
        if (faults.drop_mid_frame_after == sent) {
            co_await drop_mid_frame(s, frame->text);
            co_return;
        }
        // A shared clock stops its frames itself: the ones it played still go out.
        if (faults.stall_after == sent || (!options.shared_clock && impl->frames_stopped.load())) {
            co_return;  // the reader keeps the connection open
        }
        if (faults.oversized_after == sent) {
            // Over the reader's message limit in frames of 1 MiB: each frame
            // well under its frame limit, and few of them to write.
            s->ws.write_buffer_bytes(1024 * 1024);
            co_await send(s, std::string(oversized_message, 'x'), false);
            co_return;
        }
        if (faults.session_name_after == sent && !co_await send(s, session_name_frame(), false)) {
            co_return;
        }
        // The garbage and the binary copy go out ahead of the real frame, and neither adds to
        // sent.
        if (faults.garbage_text && !co_await send(s, "garbage {not json", false)) {
            co_return;
        }
        if (faults.binary_frames && !co_await send(s, frame->text, true)) {
            co_return;
        }
        if (!co_await send(s, frame->text, false)) {
            co_return;
        }
        ++sent;
        // frame points into the recording's own vector, so the difference is its index. When the
        // recording loops, last_frame starts again from 0 while frames_sent goes on rising.
        impl->update([index = frame - options.recording.frames.data()](Received& r) {
            ++r.frames_sent;
            r.last_frame = static_cast<std::size_t>(index);
        });
    }
}

// An accepted WebSocket connection until its peer goes away: the Subscribe
// frame, then whatever the peer sends while the recording plays.
template <class Stream>
asio::awaitable<void> run_websocket(Impl* impl, std::shared_ptr<Session<Stream>> s) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await s->ws.async_read(buffer, use_tuple);
    if (ec) {
        co_return;
    }
    std::string first = beast::buffers_to_string(buffer.data());
    // got_text speaks of the message read last, so it is asked before the next read. The message
    // is recorded whatever it holds, but the playing starts only for a subscription sent as text;
    // otherwise the connection ends here.
    bool subscribed = s->ws.got_text() && is_subscribe(first);
    impl->update([&](Received& r) {
        r.frames.push_back(first);
        r.subscriptions += subscribed ? 1 : 0;
    });
    if (!subscribed) {
        co_return;
    }
    // Playing runs beside the loop below: the WebSocket stream allows one read and one write to be
    // under way together, and these two coroutines keep to one each.
    asio::co_spawn(s->ws.get_executor(), play(impl, s), asio::detached);
    for (;;) {
        buffer.clear();
        auto [read_ec, size] = co_await s->ws.async_read(buffer, use_tuple);
        if (read_ec) {
            break;
        }
        std::string text = beast::buffers_to_string(buffer.data());
        impl->update([&](Received& r) { r.frames.push_back(std::move(text)); });
    }
    // play may be asleep until a distant due time or, with the shared clock, until it is
    // cancelled. The cancel wakes it and closed tells it to stop; without them it would keep the
    // session alive.
    s->closed = true;
    s->timer.cancel();
}

template <class Stream>
asio::awaitable<void> serve_upgrade(Impl* impl, Stream stream,
                                    http::request<http::empty_body> request, std::string leftover) {
    const Options& options = impl->options;
    bool authorized = true;
    if (options.check_credentials) {
        std::optional<std::string> token = query_value(request.target(), "connectionToken");
        std::string cookie(request[http::field::cookie]);
        // The lock ends with this block, ahead of the first co_await: held across a suspension it
        // would block the thread in the next update. Token and cookie have to come from the same
        // answer, so a token with another answer's cookie does not pass.
        std::lock_guard lock(impl->mutex);
        const Received& r = impl->received;
        authorized = false;
        for (std::size_t i = 0; token && i < r.tokens.size(); ++i) {
            authorized = authorized || (r.tokens[i] == *token && r.cookies[i] == cookie);
        }
    }
    if (options.faults.upgrade == UpgradeFault::never) {
        co_await drain(impl, stream, std::move(leftover));
        co_return;
    }
    if (options.faults.upgrade == UpgradeFault::unauthorized || !authorized ||
        !websocket::is_upgrade(request)) {
        // A real upgrade request is refused with 401, a plain request with 400. The connection
        // then stays open until the peer leaves, so that what it sends goes on record.
        int status = websocket::is_upgrade(request) ? 401 : 400;
        if (co_await write_all(stream, response_head(status, {}, 0))) {
            co_await drain(impl, stream, std::move(leftover));
        }
        co_return;
    }

    auto s = std::make_shared<Session<Stream>>(std::move(stream));
    // Bounds a message from the client at 1 MiB; a larger one makes the read fail and ends the
    // connection. What the server sends is not bound by it.
    s->ws.read_message_max(1024 * 1024);
    // serve_http has already taken the request off the stream, so the handshake is handed it
    // instead of reading one.
    auto [accept_ec] = co_await s->ws.async_accept(request, use_tuple);
    if (accept_ec) {
        co_return;
    }
    // Counted only after a successful handshake. run_websocket returns on read errors instead of
    // throwing them, so the count goes down again when the peer leaves.
    impl->count_websocket(+1);
    co_await run_websocket(impl, s);
    impl->count_websocket(-1);
}

template <class Stream>
asio::awaitable<void> serve_http(Impl* impl, Stream stream) {
    const Options& options = impl->options;
    std::string buffer;
    for (;;) {
        // A read may bring in more than the head. n ends just past the blank line, and the rest
        // stays in buffer, for the next request or as the leftover handed on.
        auto [ec, n] = co_await asio::async_read_until(
            stream, asio::dynamic_buffer(buffer, head_limit), "\r\n\r\n", use_tuple);
        if (ec) {
            co_return;
        }
        std::string head = buffer.substr(0, n);
        buffer.erase(0, n);
        http::request_parser<http::empty_body> parser;
        parser.eager(true);
        error_code parse_ec;
        parser.put(asio::buffer(head), parse_ec);
        if (parse_ec || !parser.is_header_done()) {
            co_await write_all(stream, response_head(400, {}, 0));
            co_return;
        }
        http::request<http::empty_body> request = parser.release();
        // An own copy, because path is a view into it and request is moved away further down.
        std::string target(request.target());
        std::string_view path = path_of(target);

        std::optional<std::size_t> hop;
        if (path == options.path + "/negotiate") {
            hop = 0;
        } else if (path.substr(0, 5) == "/hop/") {
            // Text that is not a number gives hop 0, the same as the negotiate path.
            hop = std::strtoul(std::string(path.substr(5)).c_str(), nullptr, 10);
        }
        if (hop) {
            impl->update([&](Received& r) { r.negotiate_heads.push_back(head); });
            if (!co_await answer_negotiate(impl, stream, target, *hop, buffer)) {
                co_return;
            }
            continue;
        }
        if (path == options.path + "/connect") {
            impl->update([&](Received& r) { r.upgrade_heads.push_back(head); });
            // The stream is given away here, so this loop cannot go on to another request.
            co_await serve_upgrade(impl, std::move(stream), std::move(request), buffer);
            co_return;
        }
        if (!co_await write_all(stream, response_head(404, {}, 0))) {
            co_return;
        }
    }
}

asio::awaitable<void> serve_connection(Impl* impl, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    if (impl->tls) {
        // The stream type is settled here; the templates above then work alike over TLS and plain
        // TCP.
        beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *impl->tls);
        auto [ec] = co_await secure.async_handshake(ssl::stream_base::server, use_tuple);
        if (!ec) {
            co_await serve_http(impl, std::move(secure));
        }
    } else {
        co_await serve_http(impl, std::move(stream));
    }
    // Reached after a failed handshake too, so such a connection is counted as closed.
    impl->update([](Received& r) { ++r.closed_connections; });
}

asio::awaitable<void> accept_loop(Impl* impl) {
    for (;;) {
        auto [ec, socket] = co_await impl->acceptor.async_accept(use_tuple);
        if (ec) {
            co_return;
        }
        asio::co_spawn(impl->ioc, serve_connection(impl, std::move(socket)), asio::detached);
    }
}

}  // namespace

// The checks on the shared clock come before the port is opened, so a bad option throws without
// listening. The accept loop is spawned before the thread starts, because run() returns at once
// when it has no work. From then on the sockets and the shared clock belong to that thread.
Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    Impl& impl = *impl_;
    if (impl.options.shared_clock) {
        if (impl.options.loop) {
            throw std::runtime_error(
                "replay server: a shared clock plays the recording once, it does not loop");
        }
        auto state = data::read_json(impl.options.recording.state);
        if (!state) {
            throw std::runtime_error(
                "replay server: a shared clock needs a recording whose state is JSON");
        }
        impl.shared.state = std::move(*state);
    }
    try {
        if (!impl.options.cert_file.empty() && !impl.options.key_file.empty()) {
            impl.tls.emplace(ssl::context::tls_server);
            impl.tls->use_certificate_chain_file(impl.options.cert_file);
            impl.tls->use_private_key_file(impl.options.key_file, ssl::context::pem);
        }
        tcp::endpoint endpoint(asio::ip::make_address(impl.options.address), impl.options.port);
        impl.acceptor.open(endpoint.protocol());
        impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
        impl.acceptor.bind(endpoint);
        impl.acceptor.listen();
        // Asked of the socket, since port 0 in the options lets the system choose one.
        impl.port = impl.acceptor.local_endpoint().port();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("replay server: ") + e.what());
    }
    asio::co_spawn(impl.ioc, accept_loop(&impl), asio::detached);
    impl.thread = std::thread([&impl] { impl.ioc.run(); });
}

// stop() makes run() return once the handler at work is done, and the join waits for that, so no
// coroutine is running when the members are destroyed. Those still suspended go with the context.
Server::~Server() {
    impl_->ioc.stop();
    impl_->thread.join();
}

std::uint16_t Server::port() const noexcept {
    return impl_->port;
}

std::string Server::base() const {
    return impl_->options.address + ":" + std::to_string(impl_->port) + impl_->options.path;
}

// A copy, so the caller can look through it without the lock while the server goes on.
Received Server::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

// Only sets a flag and wakes nobody: the playing notices it when its next frame falls due.
// Connections stay open, and a thread in wait_for is not notified by this.
void Server::stop_frames() noexcept {
    impl_->frames_stopped.store(true);
}

// The condition runs with the mutex held, at the start and again after updates, so it must not
// call received(), which would lock the mutex a second time. Gives false when the condition still
// does not hold at the limit.
bool Server::wait_for(const std::function<bool(const Received&)>& condition,
                      std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return condition(impl_->received); });
}

}  // namespace replay
