// One instance's part in a fleet that shares one upstream connection
// through NATS JetStream.
//
// Every instance follows the fleet's stream and hands its messages to the
// sequencer (FleetFeed), numbered and named by the stream, so that every
// instance publishes the same events under the same ids. The instance that
// holds the lease (lease.hpp) also runs the upstream connection and appends
// each of its messages to the stream, each append stating the last message
// it expects there: an instance that lost the lease without knowing can add
// nothing. The holder snapshots the state after every Initial and at least
// every 30 s, and an instance that starts, or falls out of the stream,
// begins again from the snapshot.
//
// Two threads of its own: the control thread (connection, lease, snapshot,
// following, the checks of how far behind the stream this instance is), and
// the upstream thread, which runs the holder's upstream connection and
// appends its messages. Neither ever blocks a loop that serves clients.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "client/supervisor.hpp"
#include "feed/live_state.hpp"
#include "fleet/fleet_feed.hpp"
#include "fleet/fleet_settings.hpp"
#include "fleet/lease.hpp"
#include "fleet/nats_link.hpp"
#include "metrics/metrics.hpp"
#include "readiness.hpp"

namespace live::fleet {

// The stream keeps its messages at least this long (four snapshot
// intervals).
inline constexpr std::chrono::seconds shortest_keep{120};

struct FleetOptions {
    FleetSettings settings;
    // How long the stream keeps its messages: at least twice the longest
    // time between two snapshots, so that the messages after the latest
    // snapshot are always there.
    std::chrono::seconds keep_for{300};
    LeaseTimes lease;
    std::chrono::steady_clock::duration snapshot_every = std::chrono::seconds(30);
    // How often the stream's last sequence is compared with this instance's.
    std::chrono::steady_clock::duration check_every = std::chrono::seconds(1);
    // Behind the stream this long with nothing coming: followed anew.
    std::chrono::steady_clock::duration stall_limit = std::chrono::seconds(3);
    std::chrono::milliseconds wait{1000};
    // Short, so that a holder whose lease ran out is not held up by an
    // append in progress for long.
    std::chrono::milliseconds publish_wait{500};
    // The events carry the stream's ids ("<epoch>-<sequence>").
    bool ids = false;
    // What the instance calls itself in the lease; empty: host and process id.
    std::string instance;
};

class Fleet {
  public:
    // `feed_executor`: where the sequencer reads the feed. `upstream`: the
    // holder's upstream connection. `readiness` and `metrics` may be null.
    Fleet(FleetOptions options, const boost::asio::any_io_executor& feed_executor,
          client::supervisor::Options upstream, feed::LiveState& state, Readiness* readiness,
          const metrics::Metrics* metrics);
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Starts both threads.
    void start();
    // The holder's upstream connection ends, then the lease is given up and
    // the feed closes; on the control thread, without waiting for it.
    void stop();

    [[nodiscard]] feed::FeedSource& source() noexcept { return feed_; }
    [[nodiscard]] bool holder() const noexcept { return holder_.load(std::memory_order_relaxed); }

  private:
    struct Following;
    using Clock = std::chrono::steady_clock;

    void control();
    bool open_link();
    void step_lease(Clock::time_point now);
    void start_term();
    void end_term();
    void wait_for_term();
    boost::asio::awaitable<void> run_term(std::uint64_t term);
    boost::asio::awaitable<void> relay(client::supervisor::Supervisor& supervisor,
                                       std::uint64_t term);
    void follow();
    void on_stream_message(Following& following, StreamMessage message);
    void maybe_snapshot(Clock::time_point now);
    void check(Clock::time_point now);
    void set_connected(bool connected);
    void wake();

    FleetOptions options_;
    client::supervisor::Options upstream_;
    feed::LiveState& state_;
    Readiness* readiness_;
    const metrics::Metrics* metrics_;
    FleetFeed feed_;
    std::unique_ptr<NatsLink> link_;  // set by the control thread
    std::optional<Lease> lease_;      // the control thread's

    // The control thread's state.
    bool prepared_ = false;
    std::string epoch_;  // of the stream being followed
    std::uint64_t generation_ = 0;
    std::unique_ptr<NatsLink::Following> stream_subscription_;
    std::unique_ptr<NatsLink::Following> reconnect_subscription_;
    std::uint64_t term_ = 0;        // the last one started
    std::uint64_t term_ended_ = 0;  // the last one asked to end
    std::uint64_t snapshot_sequence_ = 0;
    Clock::time_point last_snapshot_{};
    std::optional<Clock::time_point> behind_since_;
    std::uint64_t behind_mark_ = 0;
    std::uint64_t last_checked_ = 0;
    bool reported_problem_ = false;

    // Shared with the other threads.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> follow_again_{false};
    std::atomic<bool> overtaken_{false};
    std::atomic<bool> term_running_{false};
    std::atomic<bool> holder_{false};
    std::mutex mutex_;  // with wakeup_: the control thread's sleep
    std::condition_variable wakeup_;
    bool woken_ = false;                                    // under mutex_
    client::supervisor::Supervisor* supervisor_ = nullptr;  // under mutex_: the term's

    boost::asio::io_context upstream_context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> upstream_work_;
    // The upstream thread's: the term running there (0: none), and the
    // signal that ends it.
    std::uint64_t running_term_ = 0;
    boost::asio::cancellation_signal term_cancel_;
    std::thread upstream_thread_;
    std::thread control_thread_;
};

}  // namespace live::fleet
