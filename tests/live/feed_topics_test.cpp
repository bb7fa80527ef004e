// Topic selections as a request names them, and what a selected stream sees
// of a state and of an update.
#include "feed/topics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "data/json.hpp"
#include "service_fixture.hpp"

namespace live::feed {
namespace {

// Follows a selection from the comma-separated text of a request to what a stream is shown.
// parse_topics yields a sorted list without repeats, or an error text; topics_key joins such a
// list back into text, and select_members and select_updates use it to cut down a state or an
// update message.
TEST(Topics, ASelectionIsSortedAndEachTopicOnce) {
    struct Row {
        std::string value;
        TopicList topics;
    };
    const Row rows[] = {
        {"timingData", {"timingData"}},
        {"timingData,driverList", {"driverList", "timingData"}},
        {"b,a,b,a", {"a", "b"}},
        {"A1,a1", {"A1", "a1"}},  // names are compared as they are
        {std::string(64, 'x'), {std::string(64, 'x')}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        auto parsed = parse_topics(row.value);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, row.topics);
    }
    // The key is built from the sorted list, so "b,a" and "a,b" share one key.
    EXPECT_EQ(topics_key(*parse_topics("b,a")), "a,b");
}

TEST(Topics, AMalformedSelectionSaysWhatIsWrongInOneLine) {
    std::string many;
    // Builds t0 to t64, 65 names and one past the limit. They all differ, so dropping repeats
    // cannot bring the count back to 64.
    for (int i = 0; i < 65; ++i) {
        many += (i == 0 ? "t" : ",t") + std::to_string(i);
    }
    struct Row {
        std::string value;
        const char* reason;
    };
    const Row rows[] = {
        {"", "topics: no topic named"},
        {"a,,b", "topics: \"\" is not a topic name (1 to 64 ASCII letters and digits)"},
        {"a,", "topics: \"\" is not a topic name (1 to 64 ASCII letters and digits)"},
        {"timing-data",
         "topics: \"timing-data\" is not a topic name (1 to 64 ASCII letters and digits)"},
        {"a b", "topics: \"a b\" is not a topic name (1 to 64 ASCII letters and digits)"},
        {"caf\xc3\xa9", ""},
        {std::string(65, 'x'), ""},
        {many, "topics: more than 64 names"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        auto parsed = parse_topics(row.value);
        ASSERT_FALSE(parsed);
        // An empty reason leaves the wording open and checks only that the value is refused in one
        // line: a name with two non-ASCII bytes, and one of 65 letters.
        if (*row.reason != '\0') {
            EXPECT_EQ(parsed.error(), row.reason);
        }
        EXPECT_EQ(parsed.error().find('\n'), std::string::npos);
    }
}

TEST(Topics, AStateShowsOnlyTheSelectedMembersItHas) {
    const data::Value state = *data::read_json(R"({"a":1,"b":{"x":2},"c":[3]})");
    const struct {
        const char* topics;
        const char* expected;
    } rows[] = {
        {"a,c", R"({"a":1,"c":[3]})"},
        {"b,zzz", R"({"b":{"x":2}})"},
        {"zzz", "{}"},
    };
    for (const auto& row : rows) {
        // A selected name the state lacks is skipped without an error, so "b,zzz" shows b alone.
        EXPECT_EQ(data::to_json(select_members(state, *parse_topics(row.topics))), row.expected)
            << row.topics;
    }
    // A state that is no object has no members to pick, which gives an empty object and not a
    // failure.
    EXPECT_EQ(data::to_json(select_members(data::Value(5), *parse_topics("a"))), "{}");
}

TEST(Topics, AnUpdateShowsOnlyTheSelectedTopicsOrNothing) {
    // Topic a comes twice with b in between; its two documents must come out merged in one member,
    // {"x":1} and {"y":3} as {"x":1,"y":3}.
    const client::Message message =
        test::updates({{"a", R"({"x":1})"}, {"b", "2"}, {"a", R"({"y":3})"}});
    const auto& updates = std::get<client::message::Updates>(message);
    EXPECT_EQ(data::to_json(*select_updates(updates, *parse_topics("a"))),
              R"({"a":{"x":1,"y":3}})");
    EXPECT_EQ(data::to_json(*select_updates(updates, *parse_topics("b,c"))), R"({"b":2})");
    // Unlike select_members, which answers "{}", an update without a selected topic gives no
    // value, so a caller can tell that there is nothing to show.
    EXPECT_FALSE(select_updates(updates, *parse_topics("c")));
}

}  // namespace
}  // namespace live::feed
