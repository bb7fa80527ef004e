/*
 * Takes each message through one locked step: missing topic sets are rendered, the document
 * changes, the sequence and id move on, and the item goes to the history and the ring. Listeners
 * and logging follow once the lock is released. Readers enter by join(), which resumes them from
 * the history or gives them a cached "initial" event; those that fall behind use catch_up() or
 * rejoin(). A join with a topic set counts a stream on it and leave() takes that away, which
 * decides when the set may be dropped.
 */
#include "feed/live_state.hpp"

#include <algorithm>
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
    return broadcast::make_channel<PublishedPtr>(capacity).first;
}

// Changes the document in place and may throw midway through the updates, so the caller has to
// discard the document on failure.
void apply(data::Value& document, Change change) {
    if (change.replacement) {
        document = std::move(*change.replacement);
        return;
    }
    // Each update is wrapped as an object with its topic as the one key, so the merge starts at
    // the document's root: topic "a" with document {"x": 1} is merged as {"a": {"x": 1}}.
    for (client::message::Update& update : change.updates) {
        data::Object wrapper;
        wrapper.insert_or_assign(std::move(update.topic), std::move(update.document));
        data::merge(document, data::Value(std::move(wrapper)));
    }
}

bool renders(const Published& item, const TopicSet& set) {
    return item.has(set.id);
}

}  // namespace

// Without ids the history gets zero limits, with which its add() keeps nothing.
LiveState::LiveState(LiveStateOptions options, BeforeApply before_apply)
    : options_(std::move(options)),
      before_apply_(std::move(before_apply)),
      document_(data::Object{}),
      history_(options_.ids ? options_.history : HistoryLimits{std::chrono::seconds(0), 0}),
      ring_(make_ring(options_.capacity)) {}

bool LiveState::publish(const client::Message& message, std::shared_ptr<Published> item,
                        const RenderLate& render_late) {
    Change change = copy_change(message);
    std::exception_ptr failure;
    {
        // Held until the item is sent, so no set can appear between the rendering loop and the
        // send, and no reader can join between the document's change and its item.
        std::lock_guard lock(mutex_);
        // Sets that came into use since the item was rendered.
        for (const TopicSetPtr& set : sets_) {
            if (!renders(*item, *set) && render_late) {
                render_late(*set);
            }
        }
        // While broken, an update has no valid base to merge into; a replacement needs none, so it
        // alone gets through and clears the flag.
        if (!broken_ || change.replacement) {
            try {
                if (before_apply_) {
                    before_apply_(message);
                }
                apply(document_, std::move(change));
                broken_ = false;
            } catch (...) {
                // Kept rather than rethrown, so that the item still reaches the history and the
                // ring below.
                failure = std::current_exception();
                // Whatever the message left behind is no state of the feed.
                document_ = data::Object{};
                broken_ = true;
            }
            // Counted after a failure too, since the document was reset: a cached "initial" of the
            // earlier version must not match again.
            ++version_;
        }
        // The history holds a run of consecutive items of one numbering: a
        // feed that skips ahead (a fleet's, started again from a snapshot)
        // or numbers anew leaves nothing that an update can follow.
        if (item->sequence() != last_sequence_ + 1 ||
            EventIds::epoch_of(item->id()) != EventIds::epoch_of(last_id_)) {
            // For example, after item 7 an item 12 of the same epoch clears the history, which
            // then starts again at 12; after() relies on there being no gaps.
            history_.clear();
        }
        // Moves on even when the message was not applied, so the numbering stays in step with the
        // items sent.
        last_sequence_ = item->sequence();
        last_id_ = item->id();
        // Comes before the send, which moves the pointer away.
        history_.add(item);
        // Without any reader the item is dropped; nothing to report.
        ring_.send(std::move(item));
    }
    // Outside the lock because the mutex is not recursive: a listener that called join() or read()
    // under it would lock it twice.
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

// A resume is tried before the broken check because missed items need no document. Subscribing
// under the same lock as the history lookup leaves no gap between the backlog and the receiver.
result::Result<Joined, JoinRefusal> LiveState::join(const TopicList* topics,
                                                    std::optional<std::uint64_t> resume_after) {
    std::lock_guard lock(mutex_);
    TopicSetPtr set;
    if (topics != nullptr) {
        set = set_for(*topics);
        if (!set) {
            return result::fail(JoinRefusal::too_many_sets);
        }
    }
    if (resume_after) {
        // An empty list is a resume as well, for a client that missed nothing; only nullopt falls
        // through to the whole state.
        if (std::optional<std::vector<PublishedPtr>> missed =
                history_.after(*resume_after, last_sequence_)) {
            if (set) {
                ++set->streams;
            }
            return Joined{nullptr, std::move(*missed), ring_.subscribe(), std::move(set)};
        }
    }
    if (broken_) {
        return result::fail(JoinRefusal::broken);
    }
    std::shared_ptr<InitialEvent> initial = current(set.get());
    if (set) {
        // Counted after the last refusal, so a refused join leaves no stream behind that leave()
        // would have to take off.
        ++set->streams;
    }
    return Joined{std::move(initial), {}, ring_.subscribe(), std::move(set)};
}

void LiveState::leave(const TopicSetPtr& set) noexcept {
    if (!set) {
        return;
    }
    std::lock_guard lock(mutex_);
    // Needs exactly one call for each successful join with the set. The last one starts the idle
    // time; the set itself stays for a quick return.
    if (--set->streams == 0) {
        set->idle_since = std::chrono::steady_clock::now();
    }
}

std::optional<std::vector<PublishedPtr>> LiveState::catch_up(EventReceiver& events,
                                                             std::uint64_t sequence) {
    std::lock_guard lock(mutex_);
    std::optional<std::vector<PublishedPtr>> missed = history_.after(sequence, last_sequence_);
    if (missed) {
        // Skips what the receiver still holds, as the returned items already include it; under the
        // lock, no new item can slip in between and be skipped unseen.
        events.skip_held();
    }
    return missed;
}

std::shared_ptr<InitialEvent> LiveState::rejoin(EventReceiver& events, const TopicSetPtr& set) {
    std::lock_guard lock(mutex_);
    if (broken_) {
        return nullptr;
    }
    std::shared_ptr<InitialEvent> initial = current(set.get());
    events.skip_held();
    return initial;
}

std::vector<TopicSetPtr> LiveState::topic_sets() {
    std::lock_guard lock(mutex_);
    drop_idle_sets(std::chrono::steady_clock::now());
    return sets_;
}

std::size_t LiveState::readers() const {
    return ring_.receiver_count() + 1;
}

LiveState::HistorySize LiveState::history_size() {
    std::lock_guard lock(mutex_);
    return HistorySize{history_.size(), history_.bytes()};
}

std::size_t LiveState::topic_set_count() {
    std::lock_guard lock(mutex_);
    return sets_.size();
}

void LiveState::close() {
    ring_.close();
    for (const auto& listener : listeners_) {
        listener();
    }
}

// Expects the lock to be held. Before any item with an id has been published, it falls back to the
// state's own epoch, with sequence 0 at the start.
std::string LiveState::current_id() const {
    if (!options_.ids) {
        return {};
    }
    return last_id_.empty() ? options_.ids->id(last_sequence_) : last_id_;
}

std::optional<std::uint64_t> LiveState::sequence_of(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (!options_.ids) {
        return std::nullopt;
    }
    const std::string current = current_id();
    // Uses the epoch of the current id, not the configured one, because items may bring their own
    // numbering. With "170-12" as the current id, "170-9" gives 9 and "169-9" gives nothing.
    return EventIds(std::string(EventIds::epoch_of(current))).sequence_of(id);
}

std::string LiveState::epoch() {
    std::lock_guard lock(mutex_);
    return std::string(EventIds::epoch_of(current_id()));
}

// Callers hold the lock and have checked that the state is not broken. Only the copy of the
// document is made here; the costly serialising waits until text() is called.
std::shared_ptr<InitialEvent> LiveState::current(TopicSet* set) {
    std::shared_ptr<InitialEvent>& cached = set != nullptr ? set->initial : initial_;
    if (!cached || cached->version() != version_ || cached->sequence() != last_sequence_) {
        cached = std::make_shared<InitialEvent>(
            version_, set != nullptr ? select_members(document_, set->topics) : document_,
            last_sequence_, current_id());
    }
    return cached;
}

// Returns a new set with no stream counted yet, so the caller must count its stream before it
// releases the lock or leave the set to expire.
TopicSetPtr LiveState::set_for(const TopicList& topics) {
    const auto found = std::find_if(sets_.begin(), sets_.end(),
                                    [&](const TopicSetPtr& s) { return s->topics == topics; });
    if (found != sets_.end()) {
        return *found;
    }
    const auto now = std::chrono::steady_clock::now();
    drop_idle_sets(now);
    if (sets_.size() >= options_.max_topic_sets) {
        // Past the limit: the set idle the longest makes room, if one is idle.
        const auto idle = std::min_element(
            sets_.begin(), sets_.end(), [](const TopicSetPtr& a, const TopicSetPtr& b) {
                // A set with streams ranks as the latest possible time, so the minimum is a busy
                // set only when none is idle.
                constexpr auto busy = std::chrono::steady_clock::time_point::max();
                return (a->streams == 0 ? a->idle_since : busy) <
                       (b->streams == 0 ? b->idle_since : busy);
            });
        // The end check covers a limit of zero, where there may be no set to compare.
        if (idle == sets_.end() || (*idle)->streams != 0) {
            return nullptr;
        }
        sets_.erase(idle);
    }
    // Ids are not reused, so an item rendered for a dropped set is never taken to hold this one's
    // event.
    auto set = std::make_shared<TopicSet>(next_set_id_++, topics);
    // Without a start time, a set whose join is then refused would look long idle and be dropped
    // at once.
    set->idle_since = now;
    sets_.push_back(set);
    return set;
}

void LiveState::drop_idle_sets(std::chrono::steady_clock::time_point now) {
    std::erase_if(sets_, [now](const TopicSetPtr& set) {
        // Strictly less: a set idle since second 100 is still kept at 130 and goes after that.
        return set->streams == 0 && set->idle_since + topic_set_linger < now;
    });
}

}  // namespace live::feed
