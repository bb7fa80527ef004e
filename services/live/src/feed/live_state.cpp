#include "feed/live_state.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "data/merge.hpp"
#include "failure.hpp"
#include "log/log.hpp"

namespace live::feed {

namespace {

// The state's log lines keep the target they have always had.
constexpr std::string_view target = "client::consumers";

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

void apply(data::Value& document, Change change) {
    if (change.replacement) {
        document = std::move(*change.replacement);
        return;
    }
    for (client::message::Update& update : change.updates) {
        data::Object wrapper;
        wrapper.insert_or_assign(std::move(update.topic), std::move(update.document));
        data::merge(document, data::Value(std::move(wrapper)));
    }
}

}  // namespace

LiveState::LiveState(std::size_t capacity, BeforeApply before_apply)
    : before_apply_(std::move(before_apply)),
      document_(data::Object{}),
      ring_(make_ring(capacity)) {}

bool LiveState::publish(const client::Message& message, compression::RenderedEventPtr event) {
    Change change = copy_change(message);
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        if (!broken_ || change.replacement) {
            try {
                if (before_apply_) {
                    before_apply_(message);
                }
                apply(document_, std::move(change));
                broken_ = false;
            } catch (...) {
                failure = std::current_exception();
                // Whatever the message left behind is no state of the feed.
                document_ = data::Object{};
                broken_ = true;
            }
            ++version_;
        }
        // Without any reader the event is dropped; nothing to report.
        ring_.send(std::move(event));
    }
    for (const auto& listener : listeners_) {
        listener();
    }
    if (failure) {
        LIVE_LOG_ERROR(target, "failed to apply message, waiting for a fresh state",
                       logging::text("error", describe(failure)));
        return false;
    }
    return true;
}

std::optional<Joined> LiveState::join() {
    std::lock_guard lock(mutex_);
    if (broken_) {
        return std::nullopt;
    }
    return Joined{current(), ring_.subscribe()};
}

std::shared_ptr<InitialEvent> LiveState::rejoin(EventReceiver& events) {
    std::lock_guard lock(mutex_);
    if (broken_) {
        return nullptr;
    }
    std::shared_ptr<InitialEvent> initial = current();
    events.skip_held();
    return initial;
}

std::size_t LiveState::readers() const {
    return ring_.receiver_count() + 1;
}

void LiveState::close() {
    ring_.close();
    for (const auto& listener : listeners_) {
        listener();
    }
}

std::shared_ptr<InitialEvent> LiveState::current() {
    if (!initial_ || initial_->version() != version_) {
        initial_ = std::make_shared<InitialEvent>(version_, document_);
    }
    return initial_;
}

}  // namespace live::feed
