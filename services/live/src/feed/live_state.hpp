// The live state and the events published from it, kept in step.
//
// The document is the merge of every message the sequencer has published;
// the ring holds the items of the latest messages (published.hpp: each
// message's event for the whole feed and for every topic set in use), and
// the history those of the last minutes when streams may resume. All of
// them change together, under one lock: a reader that joins gets the state
// of one version and a receiver that reads exactly the items published after
// that version. No item before it is read again, none after it is missed.
//
// The lock is held briefly (one message applied, or one copy taken) and never
// across a wait. A failure while a message is applied may leave the document
// half changed: the state is then reset and broken until the next Initial
// replaces it whole. A broken state has no document to give: joins and reads
// fail, while the events still go out (each stream's client folds them into
// its own, whole view).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broadcast/channel.hpp"
#include "broadcast/local_copy.hpp"
#include "client/message.hpp"
#include "data/value.hpp"
#include "feed/event_ids.hpp"
#include "feed/history.hpp"
#include "feed/initial_event.hpp"
#include "feed/published.hpp"
#include "feed/topic_set.hpp"
#include "feed/topics.hpp"
#include "result/result.hpp"

namespace live::feed {

using EventSender = broadcast::Sender<PublishedPtr>;
using EventReceiver = broadcast::Receiver<PublishedPtr>;
// The ring's items as one thread's readers see them (broadcast/local_copy.hpp).
using EventCopy = broadcast::LocalCopy<PublishedPtr>;

// Slots of the event ring: a reader more than this many events behind has
// lost some, and continues from the history, or from a fresh "initial".
inline constexpr std::size_t ring_capacity = 32;

// How long a topic set with no stream is kept, with its shared stream, for
// its streams to come back (a reconnect, a resume) before it is dropped.
inline constexpr std::chrono::seconds topic_set_linger{30};

// What a new reader starts from.
struct Joined {
    // The state as it was when the reader joined; null when it resumed.
    std::shared_ptr<InitialEvent> initial;
    // When it resumed: the items it missed, oldest first.
    std::vector<PublishedPtr> backlog;
    // Every item published after that state.
    EventReceiver events;
    // Its topic selection; null: the whole feed.
    TopicSetPtr set;
};

enum class JoinRefusal {
    broken,         // the state cannot be given while it is broken
    too_many_sets,  // a new topic selection past the limit of sets
};

struct LiveStateOptions {
    std::size_t capacity = ring_capacity;
    // Ids on the events; none: no ids, no resume. The epoch of the ids of a
    // state before any message; the messages' items bring their own ids.
    std::optional<EventIds> ids;
    // What the history keeps (with ids only).
    HistoryLimits history{std::chrono::seconds(0), 0};
    // Topic sets that may exist at once.
    std::size_t max_topic_sets = 64;
};

class LiveState {
  public:
    // Called under the lock before each message is applied: a test's way to
    // make applying fail.
    using BeforeApply = std::function<void(const client::Message&)>;
    // Renders a message's event for a set that came into use after the item
    // was rendered; called under the lock, by publish().
    using RenderLate = std::function<void(const TopicSet&)>;

    explicit LiveState(LiveStateOptions options = {}, BeforeApply before_apply = {});
    LiveState(const LiveState&) = delete;
    LiveState& operator=(const LiveState&) = delete;

    // Applies the message to the document (an Initial replaces it whole, each
    // update of an Updates is merged into it in order) and publishes its
    // item, in one step. False when applying failed: the state is then
    // broken (logged once), and only an Initial from a fresh upstream
    // connection mends it. While broken, Updates are not applied (their events
    // still go out). `render_late` renders the event of each set the item
    // lacks. For the sequencer alone.
    bool publish(const client::Message& message, std::shared_ptr<Published> item,
                 const RenderLate& render_late = {});

    // A new reader of the whole feed (`topics` null) or of a selection: the
    // current state and a receiver right after it. With `resume_after`, the
    // sequence of the last item a client had: when every item after it is
    // still held, those items in place of the state.
    [[nodiscard]] result::Result<Joined, JoinRefusal> join(
        const TopicList* topics = nullptr, std::optional<std::uint64_t> resume_after = {});

    // A reader of `set` is gone.
    void leave(const TopicSetPtr& set) noexcept;

    // For a reader that fell behind and lost items: the items after
    // `sequence` when the history holds them all, `events` moved right after
    // them; nothing otherwise (`events` left as it is).
    [[nodiscard]] std::optional<std::vector<PublishedPtr>> catch_up(EventReceiver& events,
                                                                    std::uint64_t sequence);

    // For a reader that fell behind: the current state of its selection (null:
    // the whole feed), and `events` moved right after it. Null while the
    // state is broken (`events` is left as it is).
    [[nodiscard]] std::shared_ptr<InitialEvent> rejoin(EventReceiver& events,
                                                       const TopicSetPtr& set = nullptr);

    // The topic sets in use now; sets idle for long are dropped first.
    [[nodiscard]] std::vector<TopicSetPtr> topic_sets();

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

    // The same, with the sequence and the id of the item the document
    // includes last: read(document, sequence, id).
    template <class Read>
    bool read_at(Read&& read) {
        std::lock_guard lock(mutex_);
        if (broken_) {
            return false;
        }
        read(static_cast<const data::Value&>(document_), last_sequence_,
             static_cast<const std::string&>(last_id_));
        return true;
    }

    // The readers of the feed: each receiver, and the state itself (which
    // folds in every message, as a reader of the feed would).
    [[nodiscard]] std::size_t readers() const;

    // What the history holds.
    struct HistorySize {
        std::size_t items = 0;
        std::size_t bytes = 0;
    };
    [[nodiscard]] HistorySize history_size();
    [[nodiscard]] std::size_t topic_set_count();

    // Whether the events carry ids (and streams resume).
    [[nodiscard]] bool ids() const noexcept { return options_.ids.has_value(); }
    // The sequence of an id of the current epoch (the last item's); nothing
    // for any other text (an id of an earlier run, or of another stream).
    [[nodiscard]] std::optional<std::uint64_t> sequence_of(std::string_view id);
    // The epoch the state's items are numbered in now.
    [[nodiscard]] std::string epoch();
    // The id of the event numbered `sequence` in the state's own epoch
    // (empty without ids), for a feed that does not bring its own.
    [[nodiscard]] std::string own_id(std::uint64_t sequence) const {
        return options_.ids ? options_.ids->id(sequence) : std::string();
    }

    // Ends the ring: every receiver reads what is still held, then Closed;
    // so does a reader that joins later. Later messages are still applied.
    void close();

    // Called after every item published, and after the close, outside the
    // lock: how readers that do not wait on the ring hear of news. Add
    // listeners before the first message.
    void on_news(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

  private:
    // The "initial" event of the current version, of the whole feed or of a
    // set; under the lock.
    std::shared_ptr<InitialEvent> current(TopicSet* set);
    // The set of these topics, made when none is in use; null past the limit.
    TopicSetPtr set_for(const TopicList& topics);
    void drop_idle_sets(std::chrono::steady_clock::time_point now);
    std::string current_id() const;

    LiveStateOptions options_;
    BeforeApply before_apply_;
    std::mutex mutex_;
    data::Value document_;                   // under the lock
    std::uint64_t version_ = 0;              // under the lock: messages applied
    std::uint64_t last_sequence_ = 0;        // under the lock: of the item published last
    std::string last_id_;                    // under the lock: of the item published last
    bool broken_ = false;                    // under the lock
    std::shared_ptr<InitialEvent> initial_;  // under the lock
    std::vector<TopicSetPtr> sets_;          // under the lock
    std::uint64_t next_set_id_ = 1;          // under the lock
    History history_;                        // under the lock
    EventSender ring_;                       // sends under the lock
    std::vector<std::function<void()>> listeners_;
};

}  // namespace live::feed
