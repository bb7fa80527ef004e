// The one step from an upstream message to a published event.
//
// A single task takes each message from its source (feed_source.hpp: the
// instance's own upstream connection or a fleet's stream), in order, renders its
// events once for every client (publisher.hpp: for the whole feed and each
// topic set in use, the text, its CRC, its compressed pieces), and hands both
// to the live state, which applies the message and publishes the events
// together. With ids on, an upstream reconnect's state that an update can
// reach from the state before is published as that update (state_patch.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "client/message.hpp"
#include "compression/rendered_event.hpp"
#include "data/value.hpp"
#include "feed/feed_source.hpp"
#include "feed/live_state.hpp"
#include "feed/publisher.hpp"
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
    // took it. The events carry ids when the state's options have them: the
    // source's, or the state's own numbering for a source without.
    Sequencer(FeedSource& source, LiveState& state,
              std::uint64_t keyframe_every = compression::keyframe_interval, Inspect inspect = {},
              const metrics::Metrics* metrics = nullptr, Readiness* readiness = nullptr);

    // Sequences the messages until the source is closed, then closes the
    // state's ring. A failure ends it with an exception; its owner logs it,
    // asks the source for a whole new state (the message that failed is
    // missing from the state) and runs it again.
    boost::asio::awaitable<void> run();

  private:
    // The update that brings the state to an Initial's, when ids are on and
    // one can.
    std::optional<data::Value> patch_for(const client::Message& message);

    FeedSource& source_;
    LiveState& state_;
    Publisher publisher_;
    Inspect inspect_;
    const metrics::Metrics* metrics_;
    // Of the last message published; kept when the task runs again, so an id
    // is never given twice in a run. A source's own numbering replaces it.
    std::uint64_t sequence_ = 0;
    Readiness* readiness_;
};

}  // namespace live::feed
