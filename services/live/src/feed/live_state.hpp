// The live state and the events published from it, kept in step.
//
// The document is the merge of every message the sequencer has published;
// the ring holds the events of the latest messages. Both change together,
// under one lock: a reader that joins gets the state of one version and a
// receiver that reads exactly the events published after that version. No
// event before it is read again, none after it is missed.
//
// The lock is held briefly (one message applied, or one copy taken) and never
// across a wait. A failure while a message is applied may leave the document
// half changed: the state is then reset and broken until the next Initial
// replaces it whole. A broken state has no document to give: joins and reads
// fail, while the events still go out (each stream's client folds them into
// its own, whole view).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "broadcast/channel.hpp"
#include "broadcast/local_copy.hpp"
#include "client/message.hpp"
#include "compression/rendered_event.hpp"
#include "data/value.hpp"
#include "feed/initial_event.hpp"

namespace live::feed {

using EventSender = broadcast::Sender<compression::RenderedEventPtr>;
using EventReceiver = broadcast::Receiver<compression::RenderedEventPtr>;
// The ring's events as one thread's readers see them (broadcast/local_copy.hpp).
using EventCopy = broadcast::LocalCopy<compression::RenderedEventPtr>;

// Slots of the event ring: a reader more than this many events behind has
// lost some, and starts again from a fresh "initial".
inline constexpr std::size_t ring_capacity = 32;

// What a new reader starts from.
struct Joined {
    // The state as it was when the reader joined.
    std::shared_ptr<InitialEvent> initial;
    // Every event published after that state.
    EventReceiver events;
};

class LiveState {
  public:
    // Called under the lock before each message is applied: a test's way to
    // make applying fail.
    using BeforeApply = std::function<void(const client::Message&)>;

    explicit LiveState(std::size_t capacity = ring_capacity, BeforeApply before_apply = {});
    LiveState(const LiveState&) = delete;
    LiveState& operator=(const LiveState&) = delete;

    // Applies the message to the document (an Initial replaces it whole, each
    // update of an Updates is merged into it in order) and publishes its
    // event, in one step. False when applying failed: the state is then
    // broken (logged once), and only an Initial from a fresh upstream
    // connection mends it. While broken, Updates are not applied (their events
    // still go out). For the sequencer alone.
    bool publish(const client::Message& message, compression::RenderedEventPtr event);

    // A new reader: the current state and a receiver right after it. Nothing
    // while the state is broken.
    [[nodiscard]] std::optional<Joined> join();

    // For a reader that fell behind and lost events: the current state, and
    // `events` moved right after it. Null while the state is broken (`events`
    // is left as it is).
    [[nodiscard]] std::shared_ptr<InitialEvent> rejoin(EventReceiver& events);

    // A copy of the ring for the readers of one thread, which read their
    // receivers through it. It does not count as a reader.
    [[nodiscard]] std::shared_ptr<EventCopy> event_copy() const {
        return std::make_shared<EventCopy>(ring_);
    }

    // Runs read(document) under the lock; false while the state is broken.
    // The lock is held for as long as read runs: copy what is needed and
    // return. An exception from read leaves the state as it is.
    template <class Read>
    bool read(Read&& read) {
        std::lock_guard lock(mutex_);
        if (broken_) {
            return false;
        }
        read(static_cast<const data::Value&>(document_));
        return true;
    }

    // The readers of the feed: each receiver, and the state itself (which
    // folds in every message, as a reader of the feed would).
    [[nodiscard]] std::size_t readers() const;

    // Ends the ring: every receiver reads what is still held, then Closed;
    // so does a reader that joins later. Later messages are still applied.
    void close();

    // Called after every event published, and after the close, outside the
    // lock: how readers that do not wait on the ring hear of news. Add
    // listeners before the first message.
    void on_news(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

  private:
    // The "initial" event of the current version; under the lock.
    std::shared_ptr<InitialEvent> current();

    BeforeApply before_apply_;
    std::mutex mutex_;
    data::Value document_;                   // under the lock
    std::uint64_t version_ = 0;              // under the lock: messages applied
    bool broken_ = false;                    // under the lock
    std::shared_ptr<InitialEvent> initial_;  // under the lock
    EventSender ring_;                       // sends under the lock
    std::vector<std::function<void()>> listeners_;
};

}  // namespace live::feed
