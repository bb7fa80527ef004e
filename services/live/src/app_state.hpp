// What every request handler shares.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "feed/live_state.hpp"
#include "http/fanout.hpp"
#include "metrics/metrics.hpp"

namespace live {

struct AppState {
    // The live state and its events: each event stream joins it, the driver
    // list reads it.
    std::shared_ptr<feed::LiveState> feed = std::make_shared<feed::LiveState>();
    // Silence on an event stream after which it sends a keep-alive comment.
    std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(10);
    // What one worker loop's event streams share.
    struct Loop {
        // Delivers the events to the loop's parked event streams.
        std::shared_ptr<http::LoopFanout> fanout;
        // The ring's events, copied once per event for all the loop's
        // streams, which read them without taking the ring's lock.
        std::shared_ptr<feed::EventCopy> events;
    };
    // One per worker loop (none when connections are not pinned to loops).
    std::vector<Loop> loops;
    // Where the event streams count lags, fresh initials and bytes; null:
    // nowhere.
    std::shared_ptr<const metrics::Metrics> metrics;
    // Called before each poll of an event stream with the stream's number
    // (1, 2, ... in the order the streams joined): a test's way to make one
    // stream fail.
    std::function<void(std::size_t stream)> before_poll;
    // Event streams joined so far, for their numbers.
    mutable std::atomic<std::size_t> streams_joined{0};

    // The loop that runs `executor`, or null.
    [[nodiscard]] const Loop* loop_for(const boost::asio::any_io_executor& executor) const {
        for (const Loop& loop : loops) {
            if (http::delivers_on(*loop.fanout, executor)) {
                return &loop;
            }
        }
        return nullptr;
    }
};

}  // namespace live
