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
// following and its checks: stream_follower.hpp), and the holder's relay
// (holder_relay.hpp), which runs the upstream connection and appends its
// messages. Neither ever blocks a loop that serves clients.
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

#include "client/supervisor.hpp"
#include "feed/live_state.hpp"
#include "fleet/fleet_feed.hpp"
#include "fleet/fleet_settings.hpp"
#include "fleet/holder_relay.hpp"
#include "fleet/lease.hpp"
#include "fleet/nats_link.hpp"
#include "fleet/stream_follower.hpp"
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

    // Starts the control thread.
    void start();
    // The holder's upstream connection ends, then the lease is given up and
    // the feed closes; on the control thread, without waiting for it.
    void stop();

    [[nodiscard]] feed::FeedSource& source() noexcept { return feed_; }
    [[nodiscard]] bool holder() const noexcept { return holder_.load(std::memory_order_relaxed); }

  private:
    using Clock = std::chrono::steady_clock;

    void control();
    bool open_link();
    bool prepare();
    void step_lease(Clock::time_point now);
    void maybe_snapshot(Clock::time_point now);
    void set_connected(bool connected);
    void relay_ended(HolderRelay::Ending ending);
    void wake();

    FleetOptions options_;
    feed::LiveState& state_;
    Readiness* readiness_;
    const metrics::Metrics* metrics_;
    FleetFeed feed_;
    StreamFollower follower_;
    HolderRelay relay_;

    // The control thread's.
    std::unique_ptr<NatsLink> link_;
    std::optional<Lease> lease_;
    std::unique_ptr<NatsLink::Following> reconnect_subscription_;
    bool prepared_ = false;
    bool reported_problem_ = false;
    std::uint64_t snapshot_sequence_ = 0;
    Clock::time_point last_snapshot_{};

    // Shared with the other threads.
    std::atomic<NatsLink*> link_for_feed_{nullptr};  // the feed's reconnect requests
    std::atomic<bool> stopping_{false};
    std::atomic<bool> overtaken_{false};
    std::atomic<bool> cannot_append_{false};
    std::atomic<bool> holder_{false};
    std::mutex mutex_;  // with wakeup_: the control thread's sleep
    std::condition_variable wakeup_;
    bool woken_ = false;  // under mutex_
    std::thread control_thread_;
};

}  // namespace live::fleet
