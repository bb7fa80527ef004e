// What every request handler shares: the feed's broadcast sender and the live
// state document, plus what the event stream keeps once for all its clients.
#pragma once

#include <chrono>
#include <memory>

#include "client/consumers.hpp"
#include "client/state.hpp"
#include "server/initial_cache.hpp"

namespace live {

struct AppState {
    // Each event stream subscribes its own receiver through it; holding it
    // keeps the broadcast channel open.
    client::consumers::Sender tx;
    // The live state document, read under its lock.
    client::State state;

    // Silence on an event stream after which it sends a keep-alive comment.
    std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(10);
    // The "initial" event of the latest state version, serialised once.
    std::shared_ptr<server::InitialCache> initial_cache = std::make_shared<server::InitialCache>();
};

}  // namespace live
