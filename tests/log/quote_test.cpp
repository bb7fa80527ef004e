#include "log/quote.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace {

struct QuoteCase {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
};

void PrintTo(const QuoteCase& c, std::ostream* os) {
    *os << c.name;
}

class Quoted : public testing::TestWithParam<QuoteCase> {};

TEST_P(Quoted, RendersDebugForm) {
    EXPECT_EQ(logging::quoted(GetParam().input), GetParam().expected);
}

using namespace std::string_view_literals;

// The sv suffix keeps the nul row three bytes long, where a plain literal would end at the zero.
// C2 85 decodes to U+0085, a control, and is escaped; C2 A0 is U+00A0, just past that range, and
// stays. F4 8F BF BF is U+10FFFF and stays, while F4 90 80 80 would be U+110000 and is written as
// four bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Quoted,
    testing::Values(QuoteCase{"empty", "", R"("")"},
                    QuoteCase{"plain", "0.0.0.0:4000", R"("0.0.0.0:4000")"},
                    QuoteCase{"quote_and_backslash", R"(a "b" \c)", R"("a \"b\" \\c")"},
                    QuoteCase{"short_escapes", "\t\n\r"sv, R"("\t\n\r")"},
                    QuoteCase{"nul", "a\0b"sv, R"("a\0b")"},
                    QuoteCase{"escape_char", "\x1b[31m", R"("\u{1b}[31m")"},
                    QuoteCase{"other_controls", "\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
                    QuoteCase{"c1_control", "\xc2\x85", R"("\u{85}")"},
                    QuoteCase{"non_ascii_kept", "P\xc3\xa9rez \xe2\x82\xac \xf0\x9f\x8f\x81",
                              "\"P\xc3\xa9rez \xe2\x82\xac \xf0\x9f\x8f\x81\""},
                    QuoteCase{"first_after_c1", "\xc2\xa0", "\"\xc2\xa0\""},
                    QuoteCase{"lone_continuation", "a\x80z", R"("a\x80z")"},
                    QuoteCase{"invalid_lead", "\xff\xfe", R"("\xff\xfe")"},
                    QuoteCase{"truncated_at_end", "ok\xe2\x82", R"("ok\xe2\x82")"},
                    QuoteCase{"truncated_then_ascii", "\xe2\x82z", R"("\xe2\x82z")"},
                    QuoteCase{"overlong_slash", "\xc0\xaf", R"("\xc0\xaf")"},
                    QuoteCase{"overlong_three_byte", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
                    QuoteCase{"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
                    QuoteCase{"above_unicode", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
                    QuoteCase{"highest_code_point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8, ValidityFollowsTheQuotedForm) {
    EXPECT_TRUE(logging::is_valid_utf8(""));
    EXPECT_TRUE(logging::is_valid_utf8("P\xc3\xa9rez \xf0\x9f\x8f\x81"));
    EXPECT_TRUE(logging::is_valid_utf8(std::string_view("\0", 1)));
    EXPECT_FALSE(logging::is_valid_utf8("\xff"));
    EXPECT_FALSE(logging::is_valid_utf8("ab\xc3"));
    // ED BF BF would be the surrogate U+DFFF, and F0 8F BF BF below spells U+FFFF in four bytes
    // where three suffice.
    EXPECT_FALSE(logging::is_valid_utf8("\xed\xbf\xbf"));
    EXPECT_FALSE(logging::is_valid_utf8("\xf0\x8f\xbf\xbf"));
}

// Quotes, backslashes and the two-byte letter pass unchanged, and so does the tab, although quoted
// escapes it.
TEST(LineSafe, EscapesOnlyControlCharacters) {
    std::string out;
    logging::append_line_safe(out, "Timeout(5s) \"x\" \\ \xc3\xa9\tline\nnext\r\x1b");
    EXPECT_EQ(out, "Timeout(5s) \"x\" \\ \xc3\xa9\tline\\nnext\\r\\u{1b}");
}

}  // namespace
