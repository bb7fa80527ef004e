/*
 * Runs the loop that takes a message, numbers it, renders it and publishes it, finishing each
 * before asking for the next. The order within a turn matters: the patch is worked out against the
 * state as it was before the message, so patch_for has to run before publish applies it. The
 * metrics and readiness pointers may be null, and each use checks for that.
 */
#include "feed/sequencer.hpp"

#include <chrono>
#include <optional>
#include <variant>

#include "feed/state_patch.hpp"

namespace live::feed {

namespace {

double unix_seconds_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since_epoch).count();
}

}  // namespace

Sequencer::Sequencer(FeedSource& source, LiveState& state, std::uint64_t keyframe_every,
                     Inspect inspect, const metrics::Metrics* metrics, Readiness* readiness)
    : source_(source),
      state_(state),
      publisher_(Publisher::Options{keyframe_every}),
      inspect_(std::move(inspect)),
      metrics_(metrics),
      readiness_(readiness) {}

// Gives nothing for a message of updates, for a feed without ids, for a state that is empty or no
// object, and when state_patch finds no update; the message is then published as it came. From the
// state {"a":1} to an Initial's {"a":1,"b":2}, the patch is {"b":2}.
std::optional<data::Value> Sequencer::patch_for(const client::Message& message) {
    const auto* initial = std::get_if<client::message::Initial>(&message);
    if (initial == nullptr || !state_.ids()) {
        return std::nullopt;
    }
    std::optional<data::Value> patch;
    state_.read([&](const data::Value& state) {
        // The first state, or one after a failure, is no reconnect.
        if (const data::Object* members = state.if_object();
            members != nullptr && !members->empty()) {
            patch = state_patch(state, initial->state);
        }
    });
    return patch;
}

boost::asio::awaitable<void> Sequencer::run() {
    // publisher_ outlives a run that failed, so its streams are reset here, before the first
    // message of the new run.
    publisher_.restart();
    for (;;) {
        std::optional<FeedItem> next = co_await source_.next();
        if (!next) {
            state_.close();
            co_return;
        }
        const client::MessagePtr* message = &next->message;
        // A sequence of 0 means that the source does not number its messages, and the count goes
        // on from the last one: the first message gets 0 + 1 = 1, and a 0 that follows 41 gets 42.
        sequence_ = next->sequence != 0 ? next->sequence : sequence_ + 1;
        const std::string id = next->id.empty() ? state_.own_id(sequence_) : next->id;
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
        // One list serves the whole turn, so forget() cannot drop a renderer that render() is
        // about to use. A set that comes into use after this is left to the callback given to
        // publish.
        const std::vector<TopicSetPtr> sets = state_.topic_sets();
        publisher_.forget(sets);
        const std::optional<data::Value> patch = patch_for(**message);
        std::shared_ptr<Published> item = publisher_.render(**message, sequence_, id, patch, sets);
        // Taken before item is moved from: the callback still has to add events to the object, and
        // item no longer points to it by then.
        Published& rendered = *item;
        // The event goes out even when the state could not apply it.
        const bool applied = state_.publish(**message, std::move(item), [&](const TopicSet& set) {
            publisher_.render_for(rendered, **message, patch, set);
        });
        if (metrics_ != nullptr) {
            metrics_->events_published->Increment();
            metrics_->topic_sets->Set(static_cast<double>(sets.size()));
            const LiveState::HistorySize held = state_.history_size();
            metrics_->history_events->Set(static_cast<double>(held.items));
            metrics_->history_bytes->Set(static_cast<double>(held.bytes));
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
