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

    // The instance stops. From now on the upstream connection's news are
    // ignored: the stop ends that connection itself, and "stopping" is the
    // reason that matters.
    void stopping() noexcept;

    // Nothing when ready; else the first failing check's reason, one line:
    // "no state yet", "upstream disconnected", "last message 42 s ago",
    // "stopping".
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
};

}  // namespace live
