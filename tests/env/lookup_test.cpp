/*
 * Runs the environment helpers on a map instead of the process environment, so no test here sets
 * or clears a real variable. Each test wraps its map in a lookup function and passes that to the
 * helper under test, which asks it for names.
 */
#include "env/lookup.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "env/var.hpp"

namespace {

using Vars = std::map<std::string, std::string>;

// The returned function owns the map, so it stays valid after this call. A missing name gives
// nothing, while a name with an empty value gives "", and the cases below depend on that
// difference.
env::Lookup lookup_in(Vars vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto found = vars.find(std::string(name));
        if (found == vars.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

struct EitherCase {
    std::string name;
    Vars vars;
    std::optional<std::string> expected;
};

void PrintTo(const EitherCase& c, std::ostream* os) {
    *os << c.name;
}

class LowerCaseFirst : public testing::TestWithParam<EitherCase> {};

// Only the lower case name is passed; the upper case one is derived from it. An empty value counts
// as missing: "" with "U" gives "U", and two empty ones give nothing. A mixed form such as
// Http_Proxy is not looked at.
TEST_P(LowerCaseFirst, TakesTheFirstNonEmptyOfLowerThenUpper) {
    EXPECT_EQ(env::lower_case_first(lookup_in(GetParam().vars), "http_proxy"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LowerCaseFirst,
    testing::Values(
        EitherCase{"neither", {{"https_proxy", "x"}}, std::nullopt},
        EitherCase{"lower_only", {{"http_proxy", "l"}}, "l"},
        EitherCase{"upper_only", {{"HTTP_PROXY", "U"}}, "U"},
        EitherCase{"lower_wins", {{"http_proxy", "l"}, {"HTTP_PROXY", "U"}}, "l"},
        EitherCase{"empty_lower_skipped", {{"http_proxy", ""}, {"HTTP_PROXY", "U"}}, "U"},
        EitherCase{"empty_upper_skipped", {{"http_proxy", "l"}, {"HTTP_PROXY", ""}}, "l"},
        EitherCase{"both_empty", {{"http_proxy", ""}, {"HTTP_PROXY", ""}}, std::nullopt},
        EitherCase{"other_case_ignored", {{"Http_Proxy", "m"}}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The byte 0xff can't occur in UTF-8, so BYTES is found but isn't text. Its error shows the byte
// as the four characters \xff, which keeps the message itself printable.
TEST(VarThroughLookup, TellsUnsetInvalidAndText) {
    const env::Lookup lookup = lookup_in({{"TEXT", "http://a.test"}, {"BYTES", "a\xff"}});
    const env::Var text = env::var("TEXT", lookup);
    EXPECT_TRUE(text.has_text());
    EXPECT_EQ(text.value, "http://a.test");
    const env::Var bytes = env::var("BYTES", lookup);
    EXPECT_EQ(bytes.state, env::Var::State::not_unicode);
    EXPECT_EQ(bytes.error(), "environment variable was not valid unicode: \"a\\xff\"");
    EXPECT_EQ(env::var("UNSET", lookup).error(), "environment variable not found");
}

}  // namespace
