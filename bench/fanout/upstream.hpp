// The benchmark's upstream: a loopback WebSocket endpoint that answers the
// relay's subscription with the feed's state and then sends the feed's
// stamped frames at a fixed rate, noting the time each one was sent. It can
// drop the relay's connection, playing on while the relay is away: a relay
// that subscribes again gets the session's state as it is then. It runs on a
// thread of its own; destroying it stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "feed.hpp"

namespace fanout {

class Upstream {
  public:
    // Sends at most capacity frames in its life.
    Upstream(const Feed& feed, double rate, std::size_t capacity);
    ~Upstream();
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

    // Frames played so far (sent, or played while the relay was away after
    // a drop); frame k carries the stamp k.
    [[nodiscard]] std::uint64_t sent() const noexcept {
        return sent_.load(std::memory_order_acquire);
    }
    // When frame seq (< sent()) went out, in CLOCK_REALTIME nanoseconds.
    [[nodiscard]] std::int64_t send_time(std::uint64_t seq) const noexcept {
        return send_times_[seq].load(std::memory_order_relaxed);
    }
    [[nodiscard]] std::size_t subscriptions() const noexcept {
        return subscriptions_.load(std::memory_order_acquire);
    }
    // While paused only one frame goes out every quiet_interval, so that the
    // relay never takes the upstream for dead (it gives up after 30 s of
    // silence); on resume the schedule starts afresh.
    void pause(bool paused) noexcept;
    static constexpr std::chrono::seconds quiet_interval{10};

    // Closes the relay's connection and plays on at the full rate while the
    // relay is away; the relay's next subscription gets the state of the
    // first one merged with every frame played (Feed::reply_after), and the
    // feed is paused from then on when quiet_on_return.
    void drop(bool quiet_on_return) noexcept;
    // sent() when the last subscription was answered: its state holds the
    // stamps up to this less one.
    [[nodiscard]] std::uint64_t answered_at() const noexcept {
        return answered_at_.load(std::memory_order_acquire);
    }

  private:
    void run();

    const Feed& feed_;
    const double rate_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::unique_ptr<std::atomic<std::int64_t>[]> send_times_;
    const std::size_t capacity_;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::size_t> subscriptions_{0};
    std::atomic<bool> paused_{false};
    std::atomic<bool> drop_{false};
    std::atomic<bool> quiet_on_return_{false};
    std::atomic<std::uint64_t> answered_at_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace fanout
