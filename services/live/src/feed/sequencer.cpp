#include "feed/sequencer.hpp"

#include <optional>

#include "feed/sse_text.hpp"

namespace live::feed {

Sequencer::Sequencer(client::supervisor::Supervisor& source, LiveState& state,
                     std::uint64_t keyframe_every, Inspect inspect, const metrics::Metrics* metrics)
    : source_(source),
      state_(state),
      renderer_(keyframe_every),
      inspect_(std::move(inspect)),
      metrics_(metrics) {}

boost::asio::awaitable<void> Sequencer::run() {
    renderer_.restart();
    for (;;) {
        std::optional<client::MessagePtr> message = co_await source_.next();
        if (!message) {
            state_.close();
            co_return;
        }
        if (metrics_ != nullptr) {
            metrics_->messages_received->Increment();
        }
        if (inspect_) {
            inspect_(**message);
        }
        // The event goes out even when the state could not apply it.
        const bool applied = state_.publish(**message, renderer_.render(sse_event(**message)));
        if (metrics_ != nullptr) {
            metrics_->events_published->Increment();
        }
        if (!applied) {
            // Broken by a message it could not apply: a fresh upstream
            // connection replaces it whole with its first message.
            source_.reconnect();
        }
    }
}

}  // namespace live::feed
