// Whether this instance should be given clients: it holds a state from the
// upstream, the upstream is connected, its feed is fresh, and the instance
// is not stopping. A balancer or an orchestrator asks through the metrics
// listener's "/ready".
//
// The feed's loop tells it what happens (the supervisor's observer, the
// sequencer); any loop may ask. Everything is an atomic: no hook takes a
// lock or allocates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace live {

struct ReadinessOptions {
    // Age of the last upstream message from which the feed counts as stale
    // (the upstream sends a heartbeat every few seconds).
    std::chrono::steady_clock::duration max_age = std::chrono::seconds(15);
    // The clock ages are measured on; unset: std::chrono::steady_clock::now.
    // Called from several threads.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // In a fleet the instance's feed is the fleet's stream, not its own
    // upstream connection: the stream's connection and how far behind the
    // stream the instance is count instead. Out of touch with the stream
    // for `fleet_grace` (one server going away is bridged sooner), or
    // behind it by `fleet_max_behind`: not ready.
    bool fleet = false;
    std::chrono::steady_clock::duration fleet_grace = std::chrono::seconds(3);
    std::chrono::steady_clock::duration fleet_max_behind = std::chrono::seconds(5);
};

class Readiness {
  public:
    explicit Readiness(ReadinessOptions options = {});
    Readiness(const Readiness&) = delete;
    Readiness& operator=(const Readiness&) = delete;

    // The upstream connection opened, or ended (for whatever reason).
    void upstream_connected() noexcept;
    void upstream_disconnected() noexcept;

    // An upstream message reached the sequencer, now.
    void message_received() noexcept;
    // The live state took a message: `whole_state` for one that replaces
    // it (an Initial); `applied` false when applying failed, which leaves
    // the state broken until the next whole state.
    void message_applied(bool whole_state, bool applied) noexcept;

    // The fleet's stream: connected or not; how long the oldest message of
    // the stream that this instance has not had yet has been there.
    void fleet_connected(bool connected) noexcept;
    void fleet_behind(std::chrono::steady_clock::duration behind) noexcept;

    // The instance stops. From now on the upstream connection's news are
    // ignored: the stop ends that connection itself, and "stopping" is the
    // reason that matters.
    void stopping() noexcept;

    // Nothing when ready; else the first failing check's reason, one line:
    // "no state yet", "upstream disconnected", "fleet feed disconnected",
    // "fleet feed 7 s behind", "last message 42 s ago", "stopping".
    [[nodiscard]] std::optional<std::string> not_ready() const;

    // Whether a state from the upstream is held (and not broken).
    [[nodiscard]] bool has_state() const noexcept {
        return has_state_.load(std::memory_order_relaxed);
    }

  private:
    [[nodiscard]] std::int64_t now() const;

    ReadinessOptions options_;
    std::atomic<bool> has_state_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    // The clock's time of the last message, in its ticks; no_message before
    // the first.
    static constexpr std::int64_t no_message = INT64_MIN;
    std::atomic<std::int64_t> last_message_{no_message};
    // Since when the fleet's stream is out of touch (no_message: it is not).
    std::atomic<std::int64_t> fleet_lost_since_{no_message};
    std::atomic<std::int64_t> fleet_behind_{0};  // in the clock's ticks
};

}  // namespace live
