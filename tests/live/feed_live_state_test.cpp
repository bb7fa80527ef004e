/*
 * Checks that the document folded from a feed's messages, the events its readers receive and the
 * history they resume from stay in step. Each publish passes a message, which changes the
 * document, and a separate item, whose text is what readers see; the item's text need not match
 * the message, so the tests use short labels. A reader joins with an initial rendered from the
 * document or with a backlog from the history, and then takes later items from its own receiver.
 * Resuming goes by sequence number, so those tests use items numbered and named by the helpers
 * below.
 */
#include "feed/live_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/json.hpp"
#include "log/capture.hpp"

namespace live::feed {
namespace {

// The text must be valid JSON, because the parsed value is taken without a check; it need not be
// an object, and one case passes a list.
client::Message initial(const char* document) {
    return client::message::Initial{*data::read_json(document)};
}

// Builds one message from the pairs in the order given. The order matters when a topic occurs
// twice, as the second document is merged into the result of the first.
client::Message updates(std::vector<std::pair<const char*, const char*>> pairs) {
    client::message::Updates u;
    for (auto [topic, document] : pairs) {
        u.updates.push_back({topic, *data::read_json(document)});
    }
    return u;
}

// An item of the whole feed whose event is `text`, numbered in turn.
std::shared_ptr<Published> event(std::string text) {
    // The counter is shared by every test in the process, so these sequence numbers depend on
    // which tests ran before. Tests that look at numbers or ids use Numbered or item_of instead.
    static std::uint64_t sequence = 0;
    return std::make_shared<Published>(++sequence, Published::Clock::now(),
                                       std::make_shared<const compression::RenderedEvent>(
                                           compression::plain_event(std::move(text))),
                                       false, "");
}

// Four slots are enough for the tests using this: the failure test publishes three items after its
// reader joined, so that reader does not lag.
LiveStateOptions small_ring() {
    LiveStateOptions options;
    options.capacity = 4;
    return options;
}

// std::get throws if the receiver reported a lag instead of an item, so an unexpected lag fails
// the test.
std::string text_of(const broadcast::Received<PublishedPtr>& received) {
    return *std::get<PublishedPtr>(received)->all()->text;
}

// A broken state does not call the function passed to read, so the preset text survives and tells
// a broken state from an empty document, which gives "{}".
std::string document(LiveState& state) {
    std::string text = "<broken>";
    state.read([&](const data::Value& doc) { text = data::to_json(doc); });
    return text;
}

// Each case starts from a new state, whose document is an empty object. Lists in an update are
// appended, so [1] followed by [2] and [3] gives [1,2,3], whereas an initial discards what was
// there, whatever its type.
TEST(LiveStateTest, FoldsEachMessageIntoTheDocument) {
    struct Case {
        const char* name;
        std::vector<client::Message> messages;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"nothing yet", {}, "{}"},
        {"an update before any initial", {updates({{"t", R"({"d":1})"}})}, R"({"t":{"d":1}})"},
        {"an initial replaces everything",
         {updates({{"old", "1"}}), initial(R"({"a":1})")},
         R"({"a":1})"},
        {"two updates of one topic, in order",
         {initial(R"({"t":{"a":[1]}})"), updates({{"t", R"({"a":[2]})"}, {"t", R"({"a":[3]})"}})},
         R"({"t":{"a":[1,2,3]}})"},
        {"an empty list changes nothing", {initial(R"({"a":1})"), updates({})}, R"({"a":1})"},
        {"an initial that is no object", {initial("[1,2]")}, "[1,2]"},
    };
    for (const Case& c : cases) {
        LiveState state;
        for (const client::Message& message : c.messages) {
            EXPECT_TRUE(state.publish(message, event("e"))) << c.name;
        }
        EXPECT_EQ(document(state), c.expected) << c.name;
    }
}

TEST(LiveStateTest, AReaderJoinsBetweenTwoMessagesAndReadsOnlyWhatFollows) {
    LiveState state(small_ring());
    state.publish(updates({{"a", "1"}}), event("one"));
    auto joined = state.join();
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined->initial->text(), "event: initial\ndata: {\"a\":1}\n\n");
    // The first item is already part of the initial, so delivering it as well would make the
    // reader apply it twice.
    EXPECT_FALSE(joined->events.try_receive());
    state.publish(updates({{"a", "2"}}), event("two"));
    auto received = joined->events.try_receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(text_of(*received), "two");
    EXPECT_EQ(state.readers(), 2u);
}

TEST(LiveStateTest, AFailureWhileApplyingBreaksTheStateUntilTheNextInitial) {
    logging::Capture capture("error");
    bool fail = false;
    // The function given to the constructor runs as part of applying a message; throwing from it
    // stands in for a failure halfway. It reads fail by reference, so the test can switch the
    // failure on for a single publish.
    LiveState state(small_ring(), [&](const client::Message&) {
        if (fail) {
            throw std::runtime_error("out of memory");
        }
    });
    state.publish(initial(R"({"a":1})"), event("initial"));
    auto before = state.join();
    ASSERT_TRUE(before);

    fail = true;
    // publish returns false for the message that breaks the state. Later updates return true
    // although they are not applied, so the result tells of a new failure and not of the state's
    // health.
    EXPECT_FALSE(state.publish(updates({{"a", "2"}}), event("failed")));
    fail = false;
    EXPECT_EQ(document(state), "<broken>");
    EXPECT_FALSE(state.join());
    // An existing reader is refused a new start too, but its receiver stays usable and is drained
    // at the end of the test.
    EXPECT_FALSE(state.rejoin(before->events));
    // Updates are not applied while broken, and not logged again; their
    // events still reach the readers.
    EXPECT_TRUE(state.publish(updates({{"b", "1"}}), event("while broken")));
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"failed to apply message, waiting for a fresh state"});
    EXPECT_EQ(capture.lines().at(0).target, "client::consumers");
    EXPECT_EQ(capture.lines().at(0).fields.at(0).second, "\"out of memory\"");

    // An initial can mend the state because it replaces the document instead of building on it.
    // The result has no "b", which shows that the update published in between was dropped and not
    // kept for later.
    EXPECT_TRUE(state.publish(initial(R"({"c":1})"), event("mended")));
    EXPECT_EQ(document(state), R"({"c":1})");
    ASSERT_TRUE(state.join());
    std::vector<std::string> seen;
    while (auto received = before->events.try_receive()) {
        seen.push_back(text_of(*received));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"failed", "while broken", "mended"}));
}

// An exception from the reader's function reaches the caller, but unlike a failure in publish it
// does not mark the state broken: the next read and join work.
TEST(LiveStateTest, AReaderThatFailsLeavesTheStateWhole) {
    LiveState state;
    state.publish(initial(R"({"a":1})"), event("e"));
    EXPECT_THROW(state.read([](const data::Value&) { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_EQ(document(state), R"({"a":1})");
    EXPECT_TRUE(state.join());
}

// Every message sets a and b to the same number, so a reader that finds them different, or finds
// just one of them, has seen a message half applied.
TEST(LiveStateTest, ReadersNeverSeeAHalfAppliedMessage) {
    constexpr int writes = 2000;
    LiveState state;
    std::atomic<int> torn = 0;
    std::thread writer([&] {
        for (int i = 1; i <= writes; ++i) {
            const std::string n = std::to_string(i);
            state.publish(updates({{"a", n.c_str()}, {"b", n.c_str()}}), event(n));
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < writes; ++i) {
                data::Value copy;
                // Copies inside read and compares outside, so the check works on one snapshot
                // while the writer goes on.
                state.read([&](const data::Value& doc) { copy = doc; });
                const data::Object& doc = copy.as_object();
                const data::Value* a = doc.find("a");
                const data::Value* b = doc.find("b");
                // Both missing is fine: the writer has not published yet. Once the first test is
                // false and a is present, b is present as well, so both can be dereferenced.
                // Threads count failures here, and the main thread checks the sum after joining
                // them.
                if ((a == nullptr) != (b == nullptr) || (a != nullptr && *a != *b)) {
                    ++torn;
                }
            }
        });
    }
    writer.join();
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0);
}

// The prefix "run" matches the ids that Numbered gives its items. An hour is far longer than a
// test takes, so what leaves the history is decided by history_bytes, by default 1 MiB.
LiveStateOptions with_ids(std::size_t history_bytes = 1 << 20) {
    LiveStateOptions options;
    options.capacity = 4;
    options.ids.emplace("run");
    options.history = HistoryLimits{std::chrono::hours(1), history_bytes};
    return options;
}

// Items numbered from 1, as the sequencer numbers them.
class Numbered {
  public:
    // Each Numbered starts again at 1, so a test can expect exact ids such as "run-7". Sequence
    // and id have to carry the same number, because the id a reader comes back with is turned into
    // a sequence.
    std::shared_ptr<Published> next(std::string text, bool initial = false) {
        ++sequence_;
        return std::make_shared<Published>(sequence_, Published::Clock::now(),
                                           std::make_shared<const compression::RenderedEvent>(
                                               compression::plain_event(std::move(text))),
                                           initial, "run-" + std::to_string(sequence_));
    }

  private:
    std::uint64_t sequence_ = 0;
};

std::vector<std::string> texts(const std::vector<PublishedPtr>& items) {
    std::vector<std::string> out;
    for (const PublishedPtr& item : items) {
        out.push_back(*item->all()->text);
    }
    return out;
}

// The number passed to join is the last item the reader has, so 3 of 6 gives 4, 5 and 6. Six items
// exceed the ring of four, so the row starting from 0 can be served only from the history.
TEST(LiveStateTest, AReaderBackWithAnIdStillHeldGetsExactlyWhatItMissed) {
    struct Row {
        std::uint64_t after;
        std::vector<std::string> missed;
    };
    const Row rows[] = {
        {3, {"4", "5", "6"}},
        {0, {"1", "2", "3", "4", "5", "6"}},
        {6, {}},  // nothing missed: no initial either
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.after);
        LiveState state(with_ids());
        Numbered items;
        for (int i = 1; i <= 6; ++i) {
            state.publish(updates({{"a", std::to_string(i).c_str()}}),
                          items.next(std::to_string(i)));
        }
        auto joined = state.join(nullptr, row.after);
        ASSERT_TRUE(joined);
        // A null initial is the sign of a resumed reader. The backlog can't serve as that sign,
        // since it is also empty for a reader that missed nothing.
        EXPECT_EQ(joined->initial, nullptr);
        EXPECT_EQ(texts(joined->backlog), row.missed);
        // What comes next follows without a gap.
        state.publish(updates({{"a", "7"}}), items.next("7"));
        auto received = joined->events.try_receive();
        ASSERT_TRUE(received);
        EXPECT_EQ(text_of(*received), "7");
        // Past the end of this run's numbering: a fresh initial.
        auto future = state.join(nullptr, 1000);
        ASSERT_TRUE(future);
        ASSERT_NE(future->initial, nullptr);
        EXPECT_TRUE(future->backlog.empty());
        // The initial carries the id of the newest item it includes, so a reader that later comes
        // back with run-7 continues right after it.
        EXPECT_EQ(*future->initial->text(), "id: run-7\nevent: initial\ndata: {\"a\":7}\n\n");
    }
}

// An item numbered `sequence` with the id "<epoch>-<sequence>", the way a
// feed that numbers its own messages hands them on.
std::shared_ptr<Published> item_of(const std::string& epoch, std::uint64_t sequence) {
    return std::make_shared<Published>(sequence, Published::Clock::now(),
                                       std::make_shared<const compression::RenderedEvent>(
                                           compression::plain_event(std::to_string(sequence))),
                                       false, epoch + "-" + std::to_string(sequence));
}

// Three items run-1 to run-3 are published, then the fourth of the row. A jump from 3 to 9 leaves
// a gap that a backlog could not fill, and a new epoch makes older ids meaningless even when the
// number goes on to 4. In the last row the reader already has the newest item, so it resumes with
// nothing missed.
TEST(LiveStateTest, AFeedThatSkipsAheadOrNumbersAnewLeavesNoHistoryToResumeFrom) {
    struct Row {
        const char* name;
        const char* fourth_epoch;
        std::uint64_t fourth_sequence;
        const char* resume_from;
        bool resumes;
    };
    const Row rows[] = {
        {"consecutive", "run", 4, "run-2", true},
        {"skips ahead", "run", 9, "run-2", false},
        {"numbers anew", "other", 4, "run-2", false},
        {"numbers anew, id of the new numbering", "other", 4, "other-4", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LiveState state(with_ids());
        for (std::uint64_t i = 1; i <= 3; ++i) {
            state.publish(updates({{"a", std::to_string(i).c_str()}}), item_of("run", i));
        }
        state.publish(updates({{"a", "4"}}), item_of(row.fourth_epoch, row.fourth_sequence));
        // An id of another numbering resumes from nowhere, as the route has it.
        const std::uint64_t after =
            state.sequence_of(row.resume_from).value_or(std::numeric_limits<std::uint64_t>::max());
        // The largest number stands for an id that sequence_of does not know. It lies past the
        // newest item, so join answers with a fresh initial.
        auto joined = state.join(nullptr, after);
        ASSERT_TRUE(joined);
        EXPECT_EQ(joined->initial == nullptr, row.resumes);
    }
}

TEST(LiveStateTest, AnIdWhoseEventsAreNoLongerAllHeldGetsAFreshInitial) {
    // Room for about two events.
    const std::size_t one = Numbered().next("e1")->bytes();
    // Two and a half times the size of one item: two fit, a third does not. This works because all
    // five items have texts and ids of equal length.
    LiveState state(with_ids(2 * one + one / 2));
    Numbered items;
    for (int i = 1; i <= 5; ++i) {
        state.publish(updates({{"a", std::to_string(i).c_str()}}),
                      items.next("e" + std::to_string(i)));
    }
    EXPECT_EQ(state.history_size().items, 2u);
    // After 2 the reader needs items 3, 4 and 5, but 3 has been dropped, and a backlog with a hole
    // is not given.
    auto stale = state.join(nullptr, 2);
    ASSERT_TRUE(stale);
    ASSERT_NE(stale->initial, nullptr);
    EXPECT_EQ(*stale->initial->text(), "id: run-5\nevent: initial\ndata: {\"a\":5}\n\n");
    // Item 3 itself is gone, yet that does no harm: the reader has it already and needs just 4 and
    // 5, which are still held.
    auto held = state.join(nullptr, 3);
    ASSERT_TRUE(held);
    EXPECT_EQ(texts(held->backlog), (std::vector<std::string>{"e4", "e5"}));
}

TEST(LiveStateTest, AReaderThatFellBehindCatchesUpFromTheHistory) {
    LiveState state(with_ids());
    Numbered items;
    auto joined = state.join();
    ASSERT_TRUE(joined);
    // Ten items into a ring of four.
    for (int i = 1; i <= 10; ++i) {
        state.publish(updates({{"a", std::to_string(i).c_str()}}), items.next(std::to_string(i)));
    }
    auto received = joined->events.try_receive();
    ASSERT_TRUE(received);
    ASSERT_TRUE(std::holds_alternative<broadcast::Lagged>(*received));
    // The 0 is the last sequence the reader has, so the history returns items 1 to 10, including
    // those the ring has overwritten. catch_up also moves the receiver on; otherwise the items
    // still in the ring would arrive a second time.
    std::optional<std::vector<PublishedPtr>> missed = state.catch_up(joined->events, 0);
    ASSERT_TRUE(missed);
    EXPECT_EQ(texts(*missed).size(), 10u);
    EXPECT_FALSE(joined->events.try_receive());  // moved past what the history gave
    state.publish(updates({{"a", "11"}}), items.next("11"));
    received = joined->events.try_receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(text_of(*received), "11");
}

// Readers with the same selection share one set, and the limit counts sets, not readers: two joins
// for a and b plus one for c make two sets.
TEST(LiveStateTest, ATopicSetIsSharedByItsReadersAndLimited) {
    LiveStateOptions options;
    options.max_topic_sets = 2;
    LiveState state(std::move(options));
    state.publish(initial(R"({"a":1,"b":2,"c":3})"), Numbered().next("initial", true));
    const TopicList ab{"a", "b"};
    auto first = state.join(&ab);
    auto second = state.join(&ab);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->set, second->set);
    EXPECT_EQ(*first->initial->text(), "event: initial\ndata: {\"a\":1,\"b\":2}\n\n");
    const TopicList c{"c"};
    ASSERT_TRUE(state.join(&c));
    // The result of joining for c was a temporary and is already destroyed, yet its set still
    // counts. A reader's place in a set ends with leave, not with the end of its receiver.
    EXPECT_EQ(state.topic_set_count(), 2u);
    // A third selection while both are read: refused.
    const TopicList a{"a"};
    auto third = state.join(&a);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), JoinRefusal::too_many_sets);
    // Once the readers of one have gone, it makes room.
    state.leave(first->set);
    // Both readers of the set have to leave, one call for each join, before its place can go to
    // another selection.
    state.leave(second->set);
    EXPECT_TRUE(state.join(&a));
}

}  // namespace
}  // namespace live::feed
