// The one step from an upstream message to a published event.
//
// A single task takes each message from the supervisor, in order, renders its
// event once for every client (the text, its CRC, its compressed pieces),
// and hands both to the live state, which applies the message and publishes
// the event together.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "client/message.hpp"
#include "client/supervisor.hpp"
#include "compression/rendered_event.hpp"
#include "feed/live_state.hpp"
#include "metrics/metrics.hpp"
#include "readiness.hpp"

namespace live::feed {

class Sequencer {
  public:
    // Called with each message before it is rendered; a test's way to make
    // the task fail.
    using Inspect = std::function<void(const client::Message&)>;

    // Messages received and events published count in `metrics`, when set;
    // `readiness`, when set, hears of every message and whether the state
    // took it.
    Sequencer(client::supervisor::Supervisor& source, LiveState& state,
              std::uint64_t keyframe_every = compression::keyframe_interval, Inspect inspect = {},
              const metrics::Metrics* metrics = nullptr, Readiness* readiness = nullptr);

    // Sequences the messages until the supervisor's channel is closed, then
    // closes the state's ring. A failure ends it with an exception; its
    // owner logs it, asks the supervisor for a fresh connection (the message
    // that failed is missing from the state) and runs it again.
    boost::asio::awaitable<void> run();

  private:
    client::supervisor::Supervisor& source_;
    LiveState& state_;
    compression::EventRenderer renderer_;
    Inspect inspect_;
    const metrics::Metrics* metrics_;
    Readiness* readiness_;
};

}  // namespace live::feed
