// One event-stream client of the soak run: HTTP/1.1 on a loopback socket,
// plain or gzip, reading the stream as a browser does and checking the
// sequence marks of its events as they arrive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "data/value.hpp"

namespace soak {

// Counters shared with the reporting thread.
struct Tally {
    std::atomic<std::uint64_t> joined{0};
    std::atomic<std::uint64_t> left{0};
    std::atomic<std::uint64_t> open{0};
    std::atomic<std::uint64_t> events{0};
    std::atomic<std::uint64_t> bytes{0};
    // A stream's "initial" events after its first: it fell behind, and the
    // relay sent the whole state in place of what it lost.
    std::atomic<std::uint64_t> fresh_initials{0};
    std::atomic<std::uint64_t> streams_that_fell_behind{0};
    // A mark that is not the one after the previous event's: a lost event
    // (in a stream that never fell behind, or after a fresh initial).
    std::atomic<std::uint64_t> gaps_kept_up{0};
    // Of them, gaps between a stream's opening "initial" and its first update.
    std::atomic<std::uint64_t> gaps_at_join{0};
    std::atomic<std::uint64_t> gaps_after_fresh_initial{0};
    std::atomic<std::uint64_t> repeats{0};   // the same mark twice in a row
    std::atomic<std::uint64_t> unmarked{0};  // an update without a mark
    // Streams that failed: the connection was refused or timed out, the
    // request could not be written, or the response was not an event stream
    // (a bad head, chunk or gzip data).
    std::atomic<std::uint64_t> connect_failures{0};
    std::atomic<std::uint64_t> request_failures{0};
    std::atomic<std::uint64_t> bad_responses{0};
    std::atomic<std::uint64_t> stalls{0};  // nothing received for 30 s
    std::atomic<std::uint64_t> broken{0};  // the relay ended a stream
};

// The live state as a client holds it: each "initial" replaces it, each
// "update" is merged in.
class Fold {
  public:
    void initial(std::string_view data, std::optional<std::size_t> mark);
    void update(std::string_view data, std::optional<std::size_t> mark);
    // The mark of the last event (or initial state) folded in.
    [[nodiscard]] const std::optional<std::size_t>& last_mark() const noexcept {
        return last_mark_;
    }
    [[nodiscard]] std::string json() const;
    [[nodiscard]] bool valid() const noexcept { return valid_; }
    void invalidate() noexcept { valid_ = false; }

  private:
    data::Value state_;
    bool valid_ = true;
    std::optional<std::size_t> last_mark_;
};

struct StreamPlan {
    std::uint16_t port = 0;
    bool gzip = false;
    std::chrono::steady_clock::time_point leave_at = std::chrono::steady_clock::time_point::max();
    std::size_t frames = 0;  // frames in the session: marks wrap at this
    Fold* fold = nullptr;    // folds the state when set
    // Set when the stream has received its first "initial" event.
    bool* received_initial = nullptr;
};

// Runs one stream until plan.leave_at, until *stop is set, or until it
// fails; counts into tally. The stop flag is checked at least once a second.
boost::asio::awaitable<void> run_stream(StreamPlan plan, Tally* tally, const bool* stop);

}  // namespace soak
