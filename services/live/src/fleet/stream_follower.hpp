// Every instance's side of a fleet: follows the fleet's stream into the
// feed (fleet_feed.hpp), from where this instance is, or from the latest
// snapshot when the messages after it are gone (a start, a long absence, a
// stream made anew); checks how far behind the stream it is, and follows
// again when its messages stop coming or skip ahead.
//
// follow() and check() run on the fleet's control thread; the messages come
// on a thread of the NATS library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fleet/fleet_feed.hpp"
#include "fleet/nats_link.hpp"
#include "metrics/metrics.hpp"
#include "readiness.hpp"

namespace live::fleet {

class StreamFollower {
  public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        // The events carry the stream's ids ("<epoch>-<sequence>").
        bool ids = false;
        // Behind the stream this long with nothing coming: followed anew.
        Clock::duration stall_limit = std::chrono::seconds(3);
        Readiness* readiness = nullptr;
        const metrics::Metrics* metrics = nullptr;
        // Called from the library's thread when the stream wants following
        // anew.
        std::function<void()> wake;
    };

    StreamFollower(FleetFeed& feed, Options options);
    ~StreamFollower();
    StreamFollower(const StreamFollower&) = delete;
    StreamFollower& operator=(const StreamFollower&) = delete;

    // Whether the stream is to be followed (again): at first, after a gap, a
    // stall or a new stream.
    [[nodiscard]] bool wanted() const noexcept { return wanted_.load(); }
    // Follows the stream anew; leaves wanted() set when it could not.
    void follow(NatsLink& link);
    // Compares the stream's last sequence with what was handed on.
    void check(NatsLink& link, Clock::time_point now);
    // Stops following.
    void stop();

    // The epoch of the stream followed; empty before the first following.
    [[nodiscard]] const std::string& epoch() const noexcept { return epoch_; }

  private:
    struct Following;
    void on_message(Following& following, const StreamMessage& message);
    [[nodiscard]] std::string id_of(const std::string& epoch, std::uint64_t sequence) const;

    FleetFeed& feed_;
    Options options_;
    std::atomic<bool> wanted_{true};
    // The control thread's:
    std::string epoch_;
    std::uint64_t generation_ = 0;
    std::unique_ptr<NatsLink::Following> subscription_;
    std::optional<Clock::time_point> behind_since_;
    std::uint64_t behind_mark_ = 0;
    std::uint64_t last_checked_ = 0;
};

}  // namespace live::fleet
