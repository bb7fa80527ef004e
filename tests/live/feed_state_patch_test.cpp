// An upstream reconnect's state as an update of the state before it: the
// update merges into the old state as exactly the new one, or there is none.
#include "feed/state_patch.hpp"

#include <gtest/gtest.h>

#include "data/json.hpp"
#include "data/merge.hpp"

namespace live::feed {
namespace {

// Feeds pairs of JSON states to state_patch and pins both outcomes: the exact patch text where
// merging can reach the new state, and an empty optional where it cannot. The first table also
// merges the patch into a copy of the old state, so its rows exercise data::merge together with
// state_patch. The second table holds pairs in which something would have to disappear.
TEST(StatePatch, TheUpdateMergesIntoTheOldStateAsTheNewOne) {
    struct Row {
        const char* name;
        const char* before;
        const char* after;
        const char* patch;
    };
    // Over an existing array, a patch array appends, while a patch object names the indexes to
    // change: [1,2] with [3,4] becomes [1,2,3,4], and {"1":{"s":3}} touches the second entry only.
    const Row rows[] = {
        {"the same state", R"({"a":1})", R"({"a":1})", "{}"},
        {"a member changed", R"({"a":1,"b":2})", R"({"a":1,"b":3})", R"({"b":3})"},
        {"a member added", R"({"a":1})", R"({"a":1,"c":{"x":1}})", R"({"c":{"x":1}})"},
        {"a nested member", R"({"a":{"x":1,"y":2}})", R"({"a":{"x":1,"y":5}})", R"({"a":{"y":5}})"},
        {"entries appended", R"({"m":[1,2]})", R"({"m":[1,2,3,4]})", R"({"m":[3,4]})"},
        {"an entry changed", R"({"m":[{"s":1},{"s":2}]})", R"({"m":[{"s":1},{"s":3}]})",
         R"({"m":{"1":{"s":3}}})"},
        // Changed and appended: keys of one width keep their numeric order.
        {"changed and appended", R"({"m":[0,1,2,3,4,5,6,7,8]})",
         R"({"m":[0,1,2,9,4,5,6,7,8,10,11,12]})", R"({"m":{"03":9,"09":10,"10":11,"11":12}})"},
        {"a kind changed", R"({"a":{"x":1}})", R"({"a":7})", R"({"a":7})"},
        {"null to an object", R"({"a":null})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
        {"an object to an array", R"({"a":{"x":1}})", R"({"a":[1]})", R"({"a":[1]})"},
        {"a scalar to an array", R"({"a":"s"})", R"({"a":[1]})", R"({"a":[1]})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const data::Value before = *data::read_json(row.before);
        const data::Value after = *data::read_json(row.after);
        const std::optional<data::Value> patch = state_patch(before, after);
        ASSERT_TRUE(patch);
        EXPECT_EQ(data::to_json(*patch), row.patch);
        data::Value merged = before;
        data::merge(merged, data::Value(*patch));
        // The patch text alone would not show that merge reads index keys and appended tails the
        // way state_patch writes them.
        EXPECT_EQ(merged, after);
    }
}

TEST(StatePatch, NoUpdateRemovesAnything) {
    struct Row {
        const char* name;
        const char* before;
        const char* after;
    };
    const Row rows[] = {
        {"a member gone", R"({"a":1,"b":2})", R"({"a":1})"},
        {"a nested member gone", R"({"a":{"x":1,"y":2}})", R"({"a":{"x":1}})"},
        {"an entry gone", R"({"m":[1,2,3]})", R"({"m":[1,2]})"},
        {"an array become an object", R"({"m":[1]})", R"({"m":{"x":1}})"},
        {"an entry's member gone", R"({"m":[{"s":1,"t":2}]})", R"({"m":[{"s":1}]})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Refusal is an empty optional, distinct from the "{}" given for equal states. A shrunk
        // array shows why: merging [1,2] into [1,2,3] would append and give [1,2,3,1,2].
        EXPECT_FALSE(state_patch(*data::read_json(row.before), *data::read_json(row.after)));
    }
}

}  // namespace
}  // namespace live::feed
