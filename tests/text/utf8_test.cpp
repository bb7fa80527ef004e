/*
 * Checks two functions on UTF-8 text: is_valid_utf8, which judges a whole string, and sequence_at,
 * which reads one sequence at a given position. The validity table puts rows on both sides of the
 * limits of well-formed UTF-8, so a bound that is off by one fails a named row. The sequence test
 * checks the returned length and the code point written through the out parameter, including what
 * happens to that parameter on failure.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

struct Utf8Case {
    std::string_view name;
    std::string_view input;
    bool valid;
};

// Lets GoogleTest name the row in a failure; many inputs here are not printable text.
void PrintTo(const Utf8Case& c, std::ostream* os) {
    *os << c.name;
}

class Utf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, TellsWellFormedFromIllFormed) {
    EXPECT_EQ(text::is_valid_utf8(GetParam().input), GetParam().valid);
}

// The rejected rows have the right shape but a forbidden value, or lack a byte. The bytes e0 80 af
// would decode to 0x2f, which fits in one byte, so they are overlong; ed a0 80 gives 0xd800, the
// first surrogate; f4 90 80 80 gives 0x110000, one past the highest code point. In e2 82 z the
// third byte is no continuation byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8,
    testing::Values(Utf8Case{"empty", "", true}, Utf8Case{"ascii", "0.0.0.0:4000", true},
                    Utf8Case{"nul", "a\0b"sv, true},
                    Utf8Case{"every_length",
                             "\x7f \xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80",
                             true},
                    Utf8Case{"names", "P\xc3\xa9rez \xe2\x82\xac \xf0\x9f\x8f\x81", true},
                    Utf8Case{"last_before_surrogates", "\xed\x9f\xbf", true},
                    Utf8Case{"first_after_surrogates", "\xee\x80\x80", true},
                    Utf8Case{"highest_code_point", "\xf4\x8f\xbf\xbf", true},
                    Utf8Case{"lone_continuation", "a\x80z", false},
                    Utf8Case{"invalid_leads", "\xff\xfe", false},
                    Utf8Case{"lead_c0", "\xc0\x80", false},
                    Utf8Case{"lead_f5", "\xf5\x80\x80\x80", false},
                    Utf8Case{"overlong_two_byte_slash", "\xc0\xaf", false},
                    Utf8Case{"overlong_two_byte_c1", "\xc1\xbf", false},
                    Utf8Case{"overlong_three_byte", "\xe0\x80\xaf", false},
                    Utf8Case{"overlong_three_byte_highest", "\xe0\x9f\xbf", false},
                    Utf8Case{"overlong_four_byte", "\xf0\x8f\xbf\xbf", false},
                    Utf8Case{"surrogate_high", "\xed\xa0\x80", false},
                    Utf8Case{"surrogate_low", "\xed\xbf\xbf", false},
                    Utf8Case{"above_unicode", "\xf4\x90\x80\x80", false},
                    Utf8Case{"truncated_two_byte", "ab\xc3", false},
                    Utf8Case{"truncated_three_byte", "ok\xe2\x82", false},
                    Utf8Case{"truncated_four_byte", "\xf0\x9f\x8f", false},
                    Utf8Case{"truncated_then_ascii", "\xe2\x82z", false},
                    Utf8Case{"continuation_missing_mid_text", "\xc3z\xa9", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SequenceAt, GivesTheLengthAndCodePoint) {
    struct Row {
        std::string_view text;
        std::size_t at;
        std::size_t length;
        char32_t code_point;
    };
    // Each row gives a start position, which need not be 0: in the second row, position 1 skips
    // the x, and c3 a9 gives (0x03 << 6) | 0x29 = 0xe9 with length 2.
    for (const Row& row :
         {Row{"a", 0, 1, U'a'}, Row{"x\xc3\xa9", 1, 2, U'\u00e9'},
          Row{"\xe2\x82\xac", 0, 3, U'\u20ac'}, Row{"\xf0\x9f\x8f\x81", 0, 4, U'\U0001F3C1'},
          Row{"\xf4\x8f\xbf\xbf", 0, 4, U'\U0010FFFF'}}) {
        // Fresh for each row, so a call that writes nothing cannot pass with the code point of the
        // row before.
        char32_t code_point = 0;
        EXPECT_EQ(text::sequence_at(row.text, row.at, code_point), row.length) << row.text;
        EXPECT_EQ(code_point, row.code_point) << row.text;
    }
    // Length 0 means that no sequence starts there, and the out parameter must then keep its old
    // value; the question mark makes a stray write show.
    char32_t untouched = U'?';
    EXPECT_EQ(text::sequence_at("\xc3\xa9", 1, untouched), 0u);  // a continuation byte
    EXPECT_EQ(untouched, U'?');
}

}  // namespace
