// The live state and the events published from it, kept in step.
//
// The document is the merge of every message the sequencer has published;
// the ring holds the events of the latest messages. Both change together,
// under the document's lock: a reader that joins gets the state of one
// version and a receiver that reads exactly the events published after that
// version. No event before it is read again, none after it is missed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "broadcast/channel.hpp"
#include "client/message.hpp"
#include "compression/rendered_event.hpp"
#include "data/value.hpp"
#include "feed/initial_event.hpp"
#include "feed/locked_document.hpp"

namespace live::feed {

using EventSender = broadcast::Sender<compression::RenderedEventPtr>;
using EventReceiver = broadcast::Receiver<compression::RenderedEventPtr>;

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
    explicit LiveState(std::size_t capacity = ring_capacity);
    LiveState(const LiveState&) = delete;
    LiveState& operator=(const LiveState&) = delete;

    // Applies the message to the document (an Initial replaces it whole, each
    // update of an Updates is merged into it in order) and publishes its
    // event, in one step. When the lock is broken the message is dropped with
    // an ERROR line, and false is returned. For the sequencer alone.
    bool publish(const client::Message& message, compression::RenderedEventPtr event);

    // A new reader: the current state and a receiver right after it. Nothing
    // when the lock is broken.
    [[nodiscard]] std::optional<Joined> join();

    // For a reader that fell behind and lost events: the current state, and
    // `events` moved right after it. Null when the lock is broken.
    [[nodiscard]] std::shared_ptr<InitialEvent> rejoin(EventReceiver& events);

    // Runs read(document) under the lock; false when the lock is broken. The
    // lock is held for as long as read runs: copy what is needed and return.
    template <class Read>
    bool read(Read&& read) {
        auto guard = document_.lock();
        if (!guard) {
            return false;
        }
        read(static_cast<const data::Value&>(guard->document()));
        return true;
    }

    // The readers of the feed: each receiver, and the state itself (which
    // folds in every message, as a reader of the feed would).
    [[nodiscard]] std::size_t readers() const;

    // Ends the ring: every receiver reads what is still held, then Closed;
    // so does a reader that joins later. Later messages are still applied.
    void close();

    // For tests of the paths that meet a broken lock.
    void break_lock() { document_.break_lock(); }

  private:
    // The "initial" event of the current version; under the lock.
    std::shared_ptr<InitialEvent> current(const LockedDocument::Guard& guard);

    LockedDocument document_;
    EventSender ring_;                       // sends under the lock
    std::shared_ptr<InitialEvent> initial_;  // under the lock
};

}  // namespace live::feed
