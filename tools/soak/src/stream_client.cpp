/*
 * Runs one event stream from connect to close and counts what happened to it. run_stream() sends
 * the request, then passes the bytes it reads through ResponseReader, which yields whole items, to
 * on_item(), which checks the sequence marks and feeds the optional Fold. Beside it watch() runs
 * on the same executor and closes the socket when the stream must end. The two share a Connection
 * whose fields are plain, so they must not run in parallel. The reason for the end is sorted out
 * once the read loop is over.
 */
#include "stream_client.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "data/json.hpp"
#include "data/merge.hpp"
#include "sequenced_session.hpp"
#include "test_support/gzip_decoder.hpp"
#include "test_support/response_reader.hpp"

namespace soak {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A stream that receives nothing this long has stalled: the relay sends a
// keep-alive every 10 s of silence.
constexpr auto stall_limit = 30s;

// Replaces the whole state. Data that does not parse leaves state and mark as they were and clears
// valid_, which no later event sets again.
void Fold::initial(std::string_view data, std::optional<std::size_t> mark) {
    auto value = data::read_json(data);
    if (!value) {
        valid_ = false;
        return;
    }
    state_ = std::move(*value);
    last_mark_ = mark;
}

void Fold::update(std::string_view data, std::optional<std::size_t> mark) {
    auto value = data::read_json(data);
    if (!value) {
        valid_ = false;
        return;
    }
    // The batch's members are distinct topics: merging it whole is merging
    // each topic in turn.
    data::merge(state_, std::move(*value));
    last_mark_ = mark;
}

std::string Fold::json() const {
    return data::to_json(state_);
}

namespace {

// Turns the bytes of the response into SSE items: the head, then the chunked
// body, inflated when gzip, split at the empty line that ends each item.
class ResponseReader {
  public:
    explicit ResponseReader(bool gzip) {
        if (gzip) {
            gzip_ = std::make_unique<live::test::GzipDecoder>();
        }
    }

    // Feeds received bytes; false once the response is not what a stream
    // should be, or has ended.
    bool feed(std::string_view bytes) {
        // Stays false after the first chunk that fails to decode, and the short circuit keeps
        // later chunks away from the decoder.
        bool decoded = true;
        response_.feed(bytes, [&](std::string_view chunk) { decoded = decoded && decode(chunk); });
        if (response_.failed() || !decoded) {
            return false;
        }
        const live::test::ResponseHead& head = response_.head();
        // The head may arrive over several reads, so it is judged only once it is complete.
        if (response_.head_done() &&
            (head.version != "HTTP/1.1" || head.status != 200 || !response_.chunked())) {
            return false;
        }
        if (response_.complete()) {
            ended_ = true;  // the relay ended the stream
            return false;
        }
        return true;
    }

    // Whether feed() stopped at the last chunk of the response.
    [[nodiscard]] bool ended() const noexcept { return ended_; }

    // The next complete item, if one is there.
    std::optional<std::string> next_item() {
        const std::size_t end = text_.find("\n\n", scanned_);
        if (end == std::string::npos) {
            // The separator may be split between two reads, so the last byte is searched again.
            // With "data: x\n" buffered, scanned_ becomes 7; when the second "\n" arrives the
            // search from 7 finds the pair and the item is 9 bytes long.
            scanned_ = text_.empty() ? 0 : text_.size() - 1;
            return std::nullopt;
        }
        std::string item = text_.substr(0, end + 2);
        text_.erase(0, end + 2);
        scanned_ = 0;
        return item;
    }

  private:
    // Appends the plain text of one chunk to text_. The inflater may hand over its output in
    // several pieces or none, so chunk borders say nothing about item borders.
    bool decode(std::string_view chunk) {
        if (!gzip_) {
            text_.append(chunk);
            return true;
        }
        return gzip_->feed(chunk, [this](std::string_view text) { text_.append(text); });
    }

    live::test::ResponseReader response_;
    std::string text_;
    std::size_t scanned_ = 0;
    bool ended_ = false;
    std::unique_ptr<live::test::GzipDecoder> gzip_;
};

// Held through a shared_ptr by both run_stream() and watch(), since either may finish first and
// the other still reads these fields.
struct Connection {
    explicit Connection(const asio::any_io_executor& executor) : socket(executor) {}
    tcp::socket socket;
    Clock::time_point last_data = Clock::now();
    bool done = false;
    bool stalled = false;
    bool closed_here = false;  // by watch(): the stream's time was up
};

// Closes the connection when its time is up, when the run stops, or when it
// has stalled.
asio::awaitable<void> watch(std::shared_ptr<Connection> connection, Clock::time_point leave_at,
                            const bool* stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto now = Clock::now();
        if (connection->done) {
            co_return;
        }
        if (now >= leave_at || *stop || now - connection->last_data > stall_limit) {
            // Worked out apart from the condition above, so a stream that is silent for over 30 s
            // counts as stalled even if its leaving time has also come.
            connection->stalled = now - connection->last_data > stall_limit;
            connection->closed_here = true;
            boost::system::error_code ignored;
            // Closing aborts the read or write pending in run_stream(), which is how that
            // coroutine learns that it must end.
            connection->socket.close(ignored);
            co_return;
        }
        // Wakes at least once a second to see the stop flag and a stall, or sooner when the
        // leaving time is near: 300 ms before it, the wait is 300 ms. The cap also keeps a
        // leave_at of max() from overflowing the timer's expiry.
        timer.expires_after(std::min<Clock::duration>(1s, leave_at - now));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// What on_item() must remember of one stream between items; updates counts over the whole stream
// and is not reset by a fresh initial.
struct StreamState {
    std::size_t initials = 0;
    std::size_t updates = 0;
    std::optional<std::size_t> last_mark;
};

void on_item(const std::string& item, const StreamPlan& plan, StreamState& state, Tally* tally) {
    constexpr std::string_view initial_prefix = "event: initial\ndata: ";
    constexpr std::string_view update_prefix = "event: update\ndata: ";
    auto data_of = [&](std::string_view prefix) {
        // Cuts the prefix and the two newlines that end the item: "event: update\ndata: {}\n\n"
        // has 24 characters and a prefix of 20, which leaves the 2 of "{}".
        return std::string_view(item).substr(prefix.size(), item.size() - prefix.size() - 2);
    };
    if (item.starts_with(initial_prefix)) {
        const std::string_view data = data_of(initial_prefix);
        // True only at the second initial, so a stream is counted once however often it falls
        // behind. Three initials add 1 here and 2 to fresh_initials.
        if (state.initials == 1) {
            tally->streams_that_fell_behind.fetch_add(1, std::memory_order_relaxed);
        }
        if (state.initials > 0) {
            tally->fresh_initials.fetch_add(1, std::memory_order_relaxed);
        }
        ++state.initials;
        // The next update is compared with the mark of this state, so a fresh initial restarts the
        // sequence without counting a gap itself.
        state.last_mark = read_mark(data);
        if (plan.fold != nullptr) {
            plan.fold->initial(data, state.last_mark);
        }
        if (plan.received_initial != nullptr) {
            *plan.received_initial = true;
        }
        return;
    }
    if (!item.starts_with(update_prefix)) {
        return;  // the keep-alive comment
    }
    const std::string_view data = data_of(update_prefix);
    tally->events.fetch_add(1, std::memory_order_relaxed);
    const std::optional<std::size_t> mark = read_mark(data);
    if (!mark) {
        tally->unmarked.fetch_add(1, std::memory_order_relaxed);
    } else if (state.last_mark) {
        // With 100 frames and a last mark of 99, mark 0 is in order, 99 is a repeat and 1 is a
        // gap. The modulo needs plan.frames to be above zero.
        if (*mark == *state.last_mark) {
            tally->repeats.fetch_add(1, std::memory_order_relaxed);
        } else if (*mark != (*state.last_mark + 1) % plan.frames) {
            (state.initials > 1 ? tally->gaps_after_fresh_initial : tally->gaps_kept_up)
                .fetch_add(1, std::memory_order_relaxed);
            if (state.initials == 1 && state.updates == 0) {
                tally->gaps_at_join.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    // Also stored when empty: after an unmarked update the next one has nothing to be compared
    // with and only sets the mark again.
    state.last_mark = mark;
    ++state.updates;
    if (plan.fold != nullptr) {
        plan.fold->update(data, mark);
    }
}

}  // namespace

asio::awaitable<void> run_stream(StreamPlan plan, Tally* tally, const bool* stop) {
    auto executor = co_await asio::this_coro::executor;
    auto connection = std::make_shared<Connection>(executor);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), plan.port);
    auto [connect_error] =
        co_await connection->socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (connect_error) {
        tally->connect_failures.fetch_add(1, std::memory_order_relaxed);
        co_return;
    }
    if (*stop) {
        co_return;  // connected after the run stopped (the relay was slow to accept)
    }
    // From here on the stream counts as open, and the end of this function takes it off again; the
    // returns above come before both counters.
    tally->joined.fetch_add(1, std::memory_order_relaxed);
    tally->open.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(executor, watch(connection, plan.leave_at, stop), asio::detached);

    std::string request =
        "GET /api/sse HTTP/1.1\r\nhost: 127.0.0.1\r\norigin: http://localhost\r\n";
    if (plan.gzip) {
        request += "accept-encoding: gzip, deflate, br\r\n";
    }
    request += "\r\n";
    // The buffer only refers to request, which therefore has to live in this coroutine until the
    // write is done.
    auto [write_error, written] = co_await asio::async_write(
        connection->socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));

    ResponseReader reader(plan.gzip);
    StreamState state;
    bool relay_ended = false;
    bool bad_response = false;
    std::array<char, 64 * 1024> buffer;
    while (!write_error) {
        auto [ec, n] = co_await connection->socket.async_read_some(
            asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // A close by watch() arrives here as an aborted operation, which is neither of these
            // errors and so is not blamed on the relay.
            relay_ended = ec == asio::error::eof || ec == asio::error::connection_reset;
            break;
        }
        // Any bytes count as life, the keep-alive comments included.
        connection->last_data = Clock::now();
        tally->bytes.fetch_add(n, std::memory_order_relaxed);
        if (!reader.feed(std::string_view(buffer.data(), n))) {
            relay_ended = reader.ended();
            bad_response = !relay_ended;
            break;
        }
        // One read may complete several items or none, so the reader is drained before the next
        // read.
        while (auto item = reader.next_item()) {
            on_item(*item, plan, state, tally);
        }
    }
    // Tells watch() to finish at its next wake-up, up to a second later, without touching the
    // socket.
    connection->done = true;
    boost::system::error_code ignored;
    connection->socket.close(ignored);
    tally->open.fetch_sub(1, std::memory_order_relaxed);
    tally->left.fetch_add(1, std::memory_order_relaxed);
    // The order decides which single counter a failed stream goes to. A stall comes first because
    // watch() closed the socket for it, and a write error counts only when it was not caused by
    // such a close.
    if (connection->stalled) {
        tally->stalls.fetch_add(1, std::memory_order_relaxed);
    } else if (bad_response) {
        tally->bad_responses.fetch_add(1, std::memory_order_relaxed);
    } else if (write_error && !connection->closed_here) {
        tally->request_failures.fetch_add(1, std::memory_order_relaxed);
    } else if (relay_ended) {
        tally->broken.fetch_add(1, std::memory_order_relaxed);
    }
    // The state may lack events after such an end, so it must not be compared. A stream that
    // watch() closed on time leaves its fold as it was.
    if (plan.fold != nullptr && (bad_response || relay_ended || connection->stalled)) {
        plan.fold->invalidate();
    }
}

}  // namespace soak
