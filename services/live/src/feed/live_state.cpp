#include "feed/live_state.hpp"

#include <utility>
#include <vector>

#include "data/merge.hpp"
#include "log/log.hpp"

namespace live::feed {

namespace {

// The documents a message changes the state with. The message is shared and
// immutable, so the state takes copies of them, made before the lock is taken.
struct Change {
    std::optional<data::Value> replacement;
    std::vector<client::message::Update> updates;
};

Change copy_change(const client::Message& message) {
    Change change;
    if (const auto* initial = std::get_if<client::message::Initial>(&message)) {
        change.replacement = initial->state;
    } else {
        change.updates = std::get<client::message::Updates>(message).updates;
    }
    return change;
}

EventSender make_ring(std::size_t capacity) {
    // The first receiver is not needed: readers subscribe as they join.
    return broadcast::make_channel<compression::RenderedEventPtr>(capacity).first;
}

}  // namespace

LiveState::LiveState(std::size_t capacity)
    : document_(data::Value(data::Object{})), ring_(make_ring(capacity)) {}

bool LiveState::publish(const client::Message& message, compression::RenderedEventPtr event) {
    Change change = copy_change(message);
    auto guard = document_.lock();
    if (!guard) {
        LIVE_LOG_ERROR("client::consumers", "failed to lock state");
        return false;
    }
    if (change.replacement) {
        **guard = std::move(*change.replacement);
    } else {
        for (client::message::Update& update : change.updates) {
            data::Object wrapper;
            wrapper.insert_or_assign(std::move(update.topic), std::move(update.document));
            data::merge(**guard, data::Value(std::move(wrapper)));
        }
    }
    guard->mark_changed();
    // Without any reader the event is dropped; nothing to report.
    ring_.send(std::move(event));
    return true;
}

std::optional<Joined> LiveState::join() {
    auto guard = document_.lock();
    if (!guard) {
        return std::nullopt;
    }
    return Joined{current(*guard), ring_.subscribe()};
}

std::shared_ptr<InitialEvent> LiveState::rejoin(EventReceiver& events) {
    auto guard = document_.lock();
    if (!guard) {
        return nullptr;
    }
    events.skip_held();
    return current(*guard);
}

std::size_t LiveState::readers() const {
    return ring_.receiver_count() + 1;
}

void LiveState::close() {
    ring_.close();
}

std::shared_ptr<InitialEvent> LiveState::current(const LockedDocument::Guard& guard) {
    if (!initial_ || initial_->version() != guard.version()) {
        initial_ = std::make_shared<InitialEvent>(guard.version(), guard.document());
    }
    return initial_;
}

}  // namespace live::feed
