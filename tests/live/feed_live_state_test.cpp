#include "feed/live_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/json.hpp"
#include "log/capture.hpp"

namespace live::feed {
namespace {

client::Message initial(const char* document) {
    return client::message::Initial{*data::read_json(document)};
}

client::Message updates(std::vector<std::pair<const char*, const char*>> pairs) {
    client::message::Updates u;
    for (auto [topic, document] : pairs) {
        u.updates.push_back({topic, *data::read_json(document)});
    }
    return u;
}

// An item of the whole feed whose event is `text`, numbered in turn.
std::shared_ptr<Published> event(std::string text) {
    static std::uint64_t sequence = 0;
    return std::make_shared<Published>(++sequence, Published::Clock::now(),
                                       std::make_shared<const compression::RenderedEvent>(
                                           compression::plain_event(std::move(text))),
                                       false, "");
}

LiveStateOptions small_ring() {
    LiveStateOptions options;
    options.capacity = 4;
    return options;
}

std::string text_of(const broadcast::Received<PublishedPtr>& received) {
    return *std::get<PublishedPtr>(received)->all()->text;
}

std::string document(LiveState& state) {
    std::string text = "<broken>";
    state.read([&](const data::Value& doc) { text = data::to_json(doc); });
    return text;
}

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
    LiveState state(small_ring(), [&](const client::Message&) {
        if (fail) {
            throw std::runtime_error("out of memory");
        }
    });
    state.publish(initial(R"({"a":1})"), event("initial"));
    auto before = state.join();
    ASSERT_TRUE(before);

    fail = true;
    EXPECT_FALSE(state.publish(updates({{"a", "2"}}), event("failed")));
    fail = false;
    EXPECT_EQ(document(state), "<broken>");
    EXPECT_FALSE(state.join());
    EXPECT_FALSE(state.rejoin(before->events));
    // Updates are not applied while broken, and not logged again; their
    // events still reach the readers.
    EXPECT_TRUE(state.publish(updates({{"b", "1"}}), event("while broken")));
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"failed to apply message, waiting for a fresh state"});
    EXPECT_EQ(capture.lines().at(0).target, "client::consumers");
    EXPECT_EQ(capture.lines().at(0).fields.at(0).second, "\"out of memory\"");

    EXPECT_TRUE(state.publish(initial(R"({"c":1})"), event("mended")));
    EXPECT_EQ(document(state), R"({"c":1})");
    ASSERT_TRUE(state.join());
    std::vector<std::string> seen;
    while (auto received = before->events.try_receive()) {
        seen.push_back(text_of(*received));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"failed", "while broken", "mended"}));
}

TEST(LiveStateTest, AReaderThatFailsLeavesTheStateWhole) {
    LiveState state;
    state.publish(initial(R"({"a":1})"), event("e"));
    EXPECT_THROW(state.read([](const data::Value&) { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_EQ(document(state), R"({"a":1})");
    EXPECT_TRUE(state.join());
}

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
                state.read([&](const data::Value& doc) { copy = doc; });
                const data::Object& doc = copy.as_object();
                const data::Value* a = doc.find("a");
                const data::Value* b = doc.find("b");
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

}  // namespace
}  // namespace live::feed
