// What every request handler shares.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "feed/live_state.hpp"
#include "http/loop_fanout.hpp"
#include "metrics/metrics.hpp"

namespace live {

struct AppState {
    // The live state and its events: each event stream joins it, the driver
    // list reads it.
    std::shared_ptr<feed::LiveState> feed = std::make_shared<feed::LiveState>();
    // Silence on an event stream after which it sends a keep-alive comment.
    std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(10);
    // One per worker loop: delivers the events to the loop's event streams
    // (none when connections are not pinned to loops).
    std::vector<std::shared_ptr<http::LoopFanout>> fanouts;
    // Where the event streams count lags, fresh initials and bytes; null:
    // nowhere.
    std::shared_ptr<const metrics::Metrics> metrics;

    // The fan-out of the loop that runs `executor`, or null.
    [[nodiscard]] std::shared_ptr<http::LoopFanout> fanout_for(
        const boost::asio::any_io_executor& executor) const {
        for (const auto& fanout : fanouts) {
            if (fanout->loop() == executor) {
                return fanout;
            }
        }
        return nullptr;
    }
};

}  // namespace live
