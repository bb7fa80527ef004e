// Text as a JSON string: every text gives valid JSON in valid UTF-8, with the
// escapes RFC 8259 names and readable text kept as it is.
#include "text/json_string.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct JsonCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    std::string name;
    std::string text;
    // The whole result, with the surrounding quotes.
    std::string expected;
};

// GoogleTest finds this by the argument's type and prints the name in place of the raw bytes of
// the case.
void PrintTo(const JsonCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonString : public testing::TestWithParam<JsonCase> {};

TEST_P(JsonString, IsValidJsonInValidUtf8) {
    EXPECT_EQ(text::json_string(GetParam().text), GetParam().expected);
}

// Bytes that are not valid UTF-8 become U+FFFD, written ef bf bd, one for each byte and not one
// per sequence: e2 82 before "a" gives two, and the surrogate ed a0 80 gives three. The text with
// a leading zero byte needs its length of 4, or it would end up empty. Some literals are split
// because a hex escape takes in all hex digits that follow, so "\xff" directly before b would
// swallow the b.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonString,
    testing::Values(
        JsonCase{"empty", "", R"("")"}, JsonCase{"plain", "0.0.0.0:4000", R"("0.0.0.0:4000")"},
        JsonCase{"quote_and_backslash", R"(a "b" \c)", R"("a \"b\" \\c")"},
        JsonCase{"short_escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        JsonCase{"other_controls", std::string("\0\x01\x1b\x1f", 4),
                 R"("\u0000\u0001\u001b\u001f")"},
        JsonCase{"delete_and_c1_controls", "\x7f\xc2\x80\xc2\x9f", R"("\u007f\u0080\u009f")"},
        JsonCase{"line_and_paragraph_separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        JsonCase{"slash_kept", "a/b", R"("a/b")"},
        JsonCase{"non_ascii_kept", "P\xc3\xa9rez \xe6\x97\xa5 \xf0\x9f\x8f\x81",
                 "\"P\xc3\xa9rez \xe6\x97\xa5 \xf0\x9f\x8f\x81\""},
        JsonCase{"no_break_space_kept", "\xc2\xa0", "\"\xc2\xa0\""},
        JsonCase{"stray_byte_replaced",
                 "a\xff"
                 "b",
                 "\"a\xef\xbf\xbd"
                 "b\""},
        JsonCase{"stray_continuation_replaced", "\x80", "\"\xef\xbf\xbd\""},
        JsonCase{"truncated_sequence_replaced_per_byte",
                 "\xe2\x82"
                 "a",
                 "\"\xef\xbf\xbd\xef\xbf\xbd"
                 "a\""},
        JsonCase{"overlong_replaced", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        JsonCase{"surrogate_replaced", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        JsonCase{"above_unicode_replaced", "\xf4\x90\x80\x80",
                 "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        JsonCase{"cut_at_the_end_replaced", "ok\xf0\x9f\x8f",
                 "\"ok\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
