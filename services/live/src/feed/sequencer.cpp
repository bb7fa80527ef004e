#include "feed/sequencer.hpp"

#include <optional>

#include "routes/sse_event.hpp"

namespace live::feed {

Sequencer::Sequencer(client::supervisor::Supervisor& source, LiveState& state,
                     std::uint64_t keyframe_every, Inspect inspect)
    : source_(source), state_(state), renderer_(keyframe_every), inspect_(std::move(inspect)) {}

boost::asio::awaitable<void> Sequencer::run() {
    renderer_.restart();
    for (;;) {
        std::optional<client::MessagePtr> message = co_await source_.next();
        if (!message) {
            state_.close();
            co_return;
        }
        if (inspect_) {
            inspect_(**message);
        }
        if (!state_.publish(**message, renderer_.render(routes::sse_event(**message)))) {
            // Broken by a message it could not apply: a fresh upstream
            // connection replaces it whole with its first message.
            source_.reconnect();
        }
    }
}

}  // namespace live::feed
