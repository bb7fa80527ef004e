/*
 * Checks how a Result is built, tested and read, each test working on objects of its own. A
 * success comes from a plain value, a failure from an error wrapped in result::fail. Where ASSERT
 * checks the state first, a wrong one ends the test before an accessor reads the missing side.
 */
#include "result/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

namespace {

using result::Result;

Result<int, std::string> half(int n) {
    // Comparing with 0 rather than 1 also catches negative odd numbers, as -3 % 2 is -1.
    if (n % 2 != 0) {
        return result::fail("odd: " + std::to_string(n));
    }
    return n / 2;
}

TEST(Result, HoldsAValueOrAFailure) {
    const Result<int, std::string> even = half(8);
    ASSERT_TRUE(even.has_value());
    EXPECT_TRUE(static_cast<bool>(even));
    EXPECT_EQ(even.value(), 4);
    EXPECT_EQ(*even, 4);

    const Result<int, std::string> odd = half(7);
    ASSERT_FALSE(odd.has_value());
    EXPECT_FALSE(static_cast<bool>(odd));
    EXPECT_EQ(odd.error(), "odd: 7");
    EXPECT_THROW((void)odd.value(), std::bad_variant_access);
}

// A failure is told from a value by how it was built, not by its type.
TEST(Result, ValueAndErrorOfTheSameType) {
    const Result<std::string, std::string> value = std::string("address");
    const Result<std::string, std::string> failure = result::fail(std::string("address"));
    EXPECT_TRUE(value);
    EXPECT_EQ(*value, "address");
    EXPECT_FALSE(failure);
    EXPECT_EQ(failure.error(), "address");
}

// The virtual destructor lets a unique_ptr<Base> delete a Derived.
struct Base {
    virtual ~Base() = default;
    virtual int id() const { return 0; }
};
struct Derived : Base {
    int id() const override { return 7; }
};

TEST(Result, MoveOnlyValuesConvertAndMoveOut) {
    Result<std::unique_ptr<Base>, std::string> made = std::make_unique<Derived>();
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->id(), 7);
    // A unique_ptr cannot be copied, so value() is called on an rvalue to hand over ownership.
    std::unique_ptr<Base> taken = std::move(made).value();
    EXPECT_EQ(taken->id(), 7);

    Result<std::unique_ptr<Base>, std::string> failed = result::fail("refused");
    EXPECT_EQ(std::move(failed).error(), "refused");
}

TEST(Result, ArrowReachesTheValue) {
    Result<std::string, int> text = std::string("abc");
    EXPECT_EQ(text->size(), 3u);
    // Changing the text through the arrow shows that it reaches the stored string, not a copy.
    text->push_back('d');
    EXPECT_EQ(*text, "abcd");
}

// As std::expected: a default Result holds a default value.
TEST(Result, DefaultHoldsADefaultValue) {
    const Result<int, std::string> none;
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0);
}

}  // namespace
