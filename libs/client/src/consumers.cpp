/*
 * Turns one supervised stream of messages into a broadcast and keeps a document up to date from
 * it. One coroutine numbers each message, optionally renders it, and publishes it as a shared
 * object; another receives these objects and applies them to the locked state under the same
 * numbers. If the second falls behind and loses messages, it can ask for a reconnect, because the
 * state can no longer be completed from updates alone. Both run detached on the given executor.
 */
#include "client/consumers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/broadcast_receive.hpp"
#include "data/merge.hpp"
#include "log/log.hpp"

namespace client::consumers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = "client::consumers";

asio::awaitable<void> fan_out(manager::SupervisedStream stream, Sender manage_tx, Render render) {
    std::uint64_t sequence = 0;
    for (;;) {
        std::optional<MessagePtr> message = co_await stream.next();
        if (!message) {
            co_return;  // releases the stream and this sender
        }
        auto published = std::make_shared<Published>();
        // The first message gets 1, and the count runs on for as long as this coroutine does.
        published->sequence = ++sequence;
        if (render) {
            // Must come before the message is moved into published, as render reads it through the
            // same pointer.
            published->rendering = render(**message, published->sequence);
        }
        published->message = std::move(*message);
        // Without any receiver the message is dropped; nothing to report.
        manage_tx.send(std::move(published));
    }
}

// The documents a message changes the state with. The message is shared and
// immutable, so the keeper works on its own copies, made before it takes the
// lock.
struct Change {
    // Set for an initial message, whose state replaces the whole document; otherwise the updates
    // are merged in order.
    std::optional<data::Value> replacement;
    std::vector<message::Update> updates;
};

Change copy_change(const Message& message) {
    Change change;
    if (const auto* initial = std::get_if<message::Initial>(&message)) {
        change.replacement = initial->state;
    } else {
        change.updates = std::get<message::Updates>(message).updates;
    }
    return change;
}

void apply(LockedDocument& state, Change change, std::uint64_t sequence) {
    auto guard = state.lock();
    if (!guard) {
        LIVE_LOG_ERROR(target, "failed to lock state");
        return;
    }
    if (change.replacement) {
        **guard = std::move(*change.replacement);
    } else {
        for (message::Update& update : change.updates) {
            // Wrapping the document under its topic, as {topic: document}, confines the merge to
            // that one member of the state.
            data::Object wrapper;
            wrapper.insert_or_assign(std::move(update.topic), std::move(update.document));
            data::merge(**guard, data::Value(std::move(wrapper)));
        }
    }
    guard->mark_changed();
    // Recorded under the same lock as the change, so whoever holds the lock sees a document and a
    // number that belong together.
    guard->set_applied(sequence);
}

asio::awaitable<void> keeper(Receiver reciver, State manage_state,
                             std::shared_ptr<manager::ReconnectRequest> reconnect) {
    AsyncBroadcastReceiver<PublishedPtr> rx(co_await asio::this_coro::executor, std::move(reciver));
    for (;;) {
        auto [error, received] = co_await rx.async_receive(asio::as_tuple(asio::use_awaitable));
        if (error || std::holds_alternative<Closed>(received)) {
            co_return;
        }
        if (const auto* lag = std::get_if<Lagged>(&received)) {
            LIVE_LOG_ERROR(target, "state keeper fell behind, reconnecting to rebuild the state",
                           logging::integer("lost", static_cast<std::int64_t>(lag->lost)));
            if (reconnect) {
                reconnect->request();
            }
            // Keeps receiving after a loss: a later initial message replaces the document and with
            // it whatever the gap left out.
            continue;
        }
        const PublishedPtr& published = std::get<PublishedPtr>(received);
        apply(*manage_state, copy_change(*published->message), published->sequence);
    }
}

}  // namespace

std::pair<Sender, Receiver> broadcast(asio::any_io_executor executor,
                                      manager::SupervisedStream stream, Render render) {
    auto [tx, rx] = make_broadcast<PublishedPtr>(broadcast_capacity);
    // The coroutine gets its own copy of the sender, while the original goes to the caller.
    asio::co_spawn(executor, fan_out(std::move(stream), tx, std::move(render)), asio::detached);
    return {std::move(tx), std::move(rx)};
}

State keep_state(asio::any_io_executor executor, Receiver reciver,
                 std::shared_ptr<manager::ReconnectRequest> reconnect) {
    State state = make_state();
    // The keeper shares the state with the caller, who gets it at once, possibly before any
    // message has been applied.
    asio::co_spawn(executor, keeper(std::move(reciver), state, std::move(reconnect)),
                   asio::detached);
    return state;
}

}  // namespace client::consumers
