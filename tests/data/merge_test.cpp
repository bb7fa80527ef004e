#include "data/merge.hpp"

#include <gtest/gtest.h>

#include "data/json.hpp"

namespace data {
namespace {

struct MergeCase {
    const char* base;
    const char* update;
    const char* result;
};

TEST(MergeTest, FoldsUpdateIntoBase) {
    // A null is stored and does not delete the key. Index keys may carry one plus sign or leading
    // zeros; an index past the end appends, and a key that is no index or exceeds 64 bits is
    // ignored. Keys apply in byte order: with ["a","b"], "10" comes before "2" and appends "y" at
    // index 2, which "2" then replaces with "x".
    const MergeCase cases[] = {
        {R"({"a":1,"b":{"c":2}})", R"({"b":{"d":3},"e":4})", R"({"a":1,"b":{"c":2,"d":3},"e":4})"},
        {R"({"a":1})", R"({"a":null})", R"({"a":null})"},
        {R"({"a":{"x":1}})", R"({"a":5})", R"({"a":5})"},
        {R"({"a":5})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
        {"null", R"({"a":1})", R"({"a":1})"},
        {"5", "{}", "{}"},
        {R"({"a":1})", "[1]", "[1]"},
        {"{}", "{}", "{}"},
        {"[1]", "{}", "[1]"},
        {"[1,2]", "[3]", "[1,2,3]"},
        {R"({"a":[1,2]})", R"({"a":[]})", R"({"a":[1,2]})"},
        {R"({"msgs":[{"m":"a"}]})", R"({"msgs":[{"m":"b"}]})", R"({"msgs":[{"m":"a"},{"m":"b"}]})"},
        {"[1,2]", R"({"1":9})", "[1,9]"},
        {"[1,2]", R"({"5":9})", "[1,2,9]"},
        {"[1,2]", R"({"+1":9})", "[1,9]"},
        {"[1,2]", R"({"01":9})", "[1,9]"},
        {"[1,2]", R"({"x":9,"-1":8," 1":7,"":6})", "[1,2]"},
        {"[1,2]", R"({"18446744073709551616":9})", "[1,2]"},
        {"[1,2]", R"({"18446744073709551615":9})", "[1,2,9]"},
        {"[1,2]", R"({"++1":9,"+":8,"1 ":7})", "[1,2]"},
        {R"([{"s":1},{"s":2}])", R"({"1":{"t":3}})", R"([{"s":1},{"s":2,"t":3}])"},
        {R"({"a":[{"x":1}]})", R"({"a":{"0":{"y":2},"1":{"z":3}}})",
         R"({"a":[{"x":1,"y":2},{"z":3}]})"},
        {R"(["a"])", R"({"1":"x","2":"y","3":"z"})", R"(["a","x","y","z"])"},
        {R"(["a"])", R"({"10":"p","9":"q"})", R"(["a","p","q"])"},
        {R"(["a","b"])", R"({"2":"x","10":"y"})", R"(["a","b","x"])"},
        // New keys interleave with existing ones in byte order.
        {R"({"b":1,"d":2})", R"({"a":0,"c":{"x":1},"d":{"y":2},"e":3})",
         R"({"a":0,"b":1,"c":{"x":1},"d":{"y":2},"e":3})"},
        {R"({"a":{"b":{"c":[1]}}})", R"({"a":{"b":{"c":{"0":{"d":1}}}}})",
         R"({"a":{"b":{"c":[{"d":1}]}}})"},
        {R"("text")", "true", "true"},
        {"[1]", R"("s")", R"("s")"},
    };
    for (const auto& c : cases) {
        Value base = *read_json(c.base);
        merge(base, *read_json(c.update));
        EXPECT_EQ(to_json(base), c.result) << c.base << " <- " << c.update;
    }
}

// An array that one update after another extends is moved to new storage
// a logarithmic number of times, not at every update.
TEST(MergeTest, AppendsGrowTheArrayGeometrically) {
    struct Case {
        const char* update;  // appended 10,000 times
        std::size_t per_update;
    };
    for (const Case& c : {Case{"[7]", 1}, Case{"[7,8,9]", 3}}) {
        SCOPED_TRACE(c.update);
        Value base = *read_json("[]");
        const Value update = *read_json(c.update);
        std::size_t moves = 0;
        const Value* storage = nullptr;
        for (int i = 0; i < 10'000; ++i) {
            Value copy = update;
            merge(base, std::move(copy));
            if (base.as_array().data() != storage) {
                storage = base.as_array().data();
                ++moves;
            }
        }
        ASSERT_EQ(base.as_array().size(), 10'000 * c.per_update);
        EXPECT_EQ(base.as_array().back(), update.as_array().back());
        EXPECT_LE(moves, 20u);  // doubling from one element reaches 30,000 in 15 steps
    }
}

TEST(MergeTest, AnUpdateMayHoldItsOwnBaseAsAChild) {
    // Replacing base by a value that lives inside the update must not read freed memory.
    Value base = *read_json(R"({"a":1})");
    Value update = *read_json(R"([[1,[2]]])");
    // The base is an object and the moved element an array, so this takes the replacing path
    // instead of joining arrays.
    merge(base, std::move(update.as_array()[0]));
    EXPECT_EQ(to_json(base), "[1,[2]]");
}

}  // namespace
}  // namespace data
