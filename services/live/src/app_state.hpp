// What every request handler shares.
#pragma once

#include <chrono>
#include <memory>

#include "feed/live_state.hpp"

namespace live {

struct AppState {
    // The live state and its events: each event stream joins it, the driver
    // list reads it.
    std::shared_ptr<feed::LiveState> feed = std::make_shared<feed::LiveState>();
    // Silence on an event stream after which it sends a keep-alive comment.
    std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(10);
};

}  // namespace live
