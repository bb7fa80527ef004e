/*
 * Checks the exact text that quoting gives for a table of byte strings. Each row runs through two
 * tests: one compares the default form and the Escape::non_ascii form, the other appends to a
 * string that already has text and expects that text kept, followed by the default form. A
 * separate test covers append_line_safe, which adds no quotes and leaves more of its input alone.
 */
#include "text/quote.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// The views point at string literals, so they outlive the tests. An input with a NUL inside needs
// the sv suffix: converted from a plain literal, "a\0b" would end after the a.
struct QuoteCase {
    std::string_view name;
    std::string_view input;
    std::string_view control;    // the default form
    std::string_view non_ascii;  // Escape::non_ascii
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// bytes of the struct.
void PrintTo(const QuoteCase& c, std::ostream* os) {
    *os << c.name;
}

class Quoted : public testing::TestWithParam<QuoteCase> {};

TEST_P(Quoted, RendersBothForms) {
    EXPECT_EQ(text::quoted(GetParam().input), GetParam().control);
    EXPECT_EQ(text::quoted(GetParam().input, text::Escape::non_ascii), GetParam().non_ascii);
}

TEST_P(Quoted, AppendsToWhatIsThere) {
    std::string out = "addr=";
    text::append_quoted(out, GetParam().input);
    EXPECT_EQ(out, "addr=" + std::string(GetParam().control));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Quoted,
    testing::Values(
        QuoteCase{"empty", "", R"("")", R"("")"},
        QuoteCase{"plain", "0.0.0.0:4000", R"("0.0.0.0:4000")", R"("0.0.0.0:4000")"},
        QuoteCase{"quote_and_backslash", R"(a "b" \c)", R"("a \"b\" \\c")", R"("a \"b\" \\c")"},
        QuoteCase{"short_escapes", "\t\n\r"sv, R"("\t\n\r")", R"("\t\n\r")"},
        QuoteCase{"nul", "a\0b"sv, R"("a\0b")", R"("a\x00b")"},
        QuoteCase{"escape_char", "\x1b[31m", R"("\u{1b}[31m")", R"("\x1b[31m")"},
        QuoteCase{"other_controls", "\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")", R"("\x01\x1f\x7f")"},
        QuoteCase{"c1_control", "\xc2\x85", R"("\u{85}")", R"("\xc2\x85")"},
        QuoteCase{"non_ascii_kept", "P\xc3\xa9rez \xe2\x82\xac \xf0\x9f\x8f\x81",
                  "\"P\xc3\xa9rez \xe2\x82\xac \xf0\x9f\x8f\x81\"",
                  R"("P\xc3\xa9rez \xe2\x82\xac \xf0\x9f\x8f\x81")"},
        QuoteCase{"first_after_c1", "\xc2\xa0", "\"\xc2\xa0\"", R"("\xc2\xa0")"},
        QuoteCase{"lone_continuation", "a\x80z", R"("a\x80z")", R"("a\x80z")"},
        QuoteCase{"invalid_lead", "\xff\xfe", R"("\xff\xfe")", R"("\xff\xfe")"},
        QuoteCase{"truncated_at_end", "ok\xe2\x82", R"("ok\xe2\x82")", R"("ok\xe2\x82")"},
        QuoteCase{"truncated_then_ascii", "\xe2\x82z", R"("\xe2\x82z")", R"("\xe2\x82z")"},
        QuoteCase{"overlong_slash", "\xc0\xaf", R"("\xc0\xaf")", R"("\xc0\xaf")"},
        QuoteCase{"overlong_three_byte", "\xe0\x80\xaf", R"("\xe0\x80\xaf")", R"("\xe0\x80\xaf")"},
        QuoteCase{"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},
        QuoteCase{"above_unicode", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")",
                  R"("\xf4\x90\x80\x80")"},
        QuoteCase{"highest_code_point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"",
                  R"("\xf4\x8f\xbf\xbf")"},
        QuoteCase{"json_frame", R"({"R":{"Heartbeat":{"Utc":"t"}},"I":"1"})",
                  R"("{\"R\":{\"Heartbeat\":{\"Utc\":\"t\"}},\"I\":\"1\"}")",
                  R"("{\"R\":{\"Heartbeat\":{\"Utc\":\"t\"}},\"I\":\"1\"}")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineSafe, EscapesOnlyControlCharacters) {
    std::string out;
    // The tab, the quotes, the backslash, U+0085 and the stray byte ff come through unchanged;
    // newline, carriage return, 1b and 7f are escaped.
    text::append_line_safe(out, "Timeout(5s) \"x\" \\ \xc3\xa9\tline\nnext\r\x1b\x7f\xc2\x85\xff");
    EXPECT_EQ(out, "Timeout(5s) \"x\" \\ \xc3\xa9\tline\\nnext\\r\\u{1b}\\u{7f}\xc2\x85\xff");
}

}  // namespace
