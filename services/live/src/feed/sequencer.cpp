#include "feed/sequencer.hpp"

#include <chrono>
#include <optional>
#include <variant>

#include "routes/sse_event.hpp"

namespace live::feed {

namespace {

double unix_seconds_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since_epoch).count();
}

}  // namespace

Sequencer::Sequencer(client::supervisor::Supervisor& source, LiveState& state,
                     std::uint64_t keyframe_every, Inspect inspect, const metrics::Metrics* metrics,
                     Readiness* readiness)
    : source_(source),
      state_(state),
      renderer_(keyframe_every),
      inspect_(std::move(inspect)),
      metrics_(metrics),
      readiness_(readiness) {}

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
            metrics_->upstream_last_message->Set(unix_seconds_now());
        }
        if (readiness_ != nullptr) {
            readiness_->message_received();
        }
        if (inspect_) {
            inspect_(**message);
        }
        // The event goes out even when the state could not apply it.
        const bool applied =
            state_.publish(**message, renderer_.render(routes::sse_event(**message)));
        if (metrics_ != nullptr) {
            metrics_->events_published->Increment();
        }
        if (readiness_ != nullptr) {
            readiness_->message_applied(std::holds_alternative<client::message::Initial>(**message),
                                        applied);
        }
        if (!applied) {
            // Broken by a message it could not apply: a fresh upstream
            // connection replaces it whole with its first message.
            source_.reconnect();
        }
    }
}

}  // namespace live::feed
