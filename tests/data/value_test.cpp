/*
 * Checks what an object does with member order and repeated keys, that a copied value shares
 * nothing with its source, when two numbers count as equal, and which pointer strings lead to a
 * value.
 */
#include "data/value.hpp"

#include <gtest/gtest.h>

namespace data {
namespace {

TEST(ObjectTest, KeepsMembersSortedByKeyBytes) {
    // Byte order puts "B" (0x42) before "a" (0x61). The last key starts with 0xC3, so it sorts
    // last only if bytes compare as unsigned; as signed chars it would come first.
    Object o{{"b", 1}, {"a", 2}, {"\xc3\xa9", 3}, {"B", 4}};
    std::vector<std::string> keys;
    for (const auto& m : o)
        keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
}

TEST(ObjectTest, RepeatedKeyKeepsLastValue) {
    Object o = Object::from_members({{"a", 1}, {"b", 2}, {"a", 3}, {"a", 4}});
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(*o.find("a"), Value(4));
}

TEST(ValueTest, CopyIsDeep) {
    Value a = Object{{"x", Array{1, 2}}};
    Value b = a;
    b.as_object()["x"].as_array().push_back(3);
    EXPECT_EQ(a.as_object().find("x")->as_array().size(), 2u);
    EXPECT_NE(a, b);
}

TEST(ValueTest, NumberKinds) {
    EXPECT_EQ(Value(5).number_kind(), NumberKind::unsigned_integer);
    EXPECT_EQ(Value(-5).number_kind(), NumberKind::signed_integer);
    EXPECT_EQ(Value(5.0).number_kind(), NumberKind::floating);
    // Equality looks at the number kind too, and at the sign of zero, which a plain comparison of
    // doubles would ignore.
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(0.0), Value(-0.0));
}

struct PointerCase {
    const char* pointer;
    bool resolves;
};

TEST(PointerTest, Resolution) {
    Value doc = Object{{"R", nullptr},
                       {"A", Array{"t", Object{{"x", 1}}}},
                       {"O", Object{{"0", "zero"}, {"a/b", 1}, {"m~n", 2}}}};
    // "/R" resolves although the value there is null: the test is on the returned pointer, not on
    // what it points to. "0" is an index in an array but a key in an object, "~1" stands for "/"
    // and "~0" for "~".
    const PointerCase cases[] = {
        {"", true},        {"/R", true},        {"/A/0", true},     {"/A/1/x", true},
        {"/A/2", false},   {"/A/01", false},    {"/A/-", false},    {"/O/0", true},
        {"/O/a~1b", true}, {"/O/m~0n", true},   {"/O/m~2n", false}, {"R", false},
        {"/R/x", false},   {"/missing", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_pointer(doc, c.pointer) != nullptr, c.resolves) << c.pointer;
    }
}

}  // namespace
}  // namespace data
