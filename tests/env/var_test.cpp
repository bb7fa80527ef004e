/*
 * Reads one variable from the real process environment and checks the state, the value and the
 * error text that come back. Each case sets or removes the same variable, reads it once and
 * removes it again, so no case sees the value of the one before.
 */
#include "env/var.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

struct VarCase {
    std::string name;
    std::optional<std::string> value;  // nothing: unset
    env::Var::State state;
    std::string text;
    std::string error;
};

void PrintTo(const VarCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadVar : public testing::TestWithParam<VarCase> {};

// has_text must agree with the state in every case, so it is checked against the expected state
// instead of having a column of its own.
TEST_P(ReadVar, TellsUnsetInvalidAndText) {
    const VarCase& c = GetParam();
    const char* name = "LIVE_ENV_TEST_VAR";
    // The unset case removes the variable explicitly, as it may have been inherited from the
    // shell.
    if (c.value) {
        ::setenv(name, c.value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
    const env::Var read = env::var(name);
    ::unsetenv(name);
    EXPECT_EQ(read.state, c.state);
    EXPECT_EQ(read.has_text(), c.state == env::Var::State::text);
    EXPECT_EQ(read.value, c.text);
    EXPECT_EQ(read.error(), c.error);
}

// An empty value is text, not unset. An invalid one keeps its raw bytes in the value, while the
// error escapes them and the quote: ab\xff\"c. The bytes ed a0 80 have the shape of a three-byte
// sequence but would decode to U+D800, a surrogate, which UTF-8 forbids.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadVar,
    testing::Values(
        VarCase{"unset", std::nullopt, env::Var::State::unset, "",
                "environment variable not found"},
        VarCase{"empty_is_text", "", env::Var::State::text, "", ""},
        VarCase{"text", "http://localhost:3000;https://a.example", env::Var::State::text,
                "http://localhost:3000;https://a.example", ""},
        VarCase{"non_ascii_text", "P\xc3\xa9rez", env::Var::State::text, "P\xc3\xa9rez", ""},
        VarCase{"invalid_utf8", "ab\xff\"c", env::Var::State::not_unicode, "ab\xff\"c",
                R"(environment variable was not valid unicode: "ab\xff\"c")"},
        VarCase{"lone_surrogate", "\xed\xa0\x80", env::Var::State::not_unicode, "\xed\xa0\x80",
                R"(environment variable was not valid unicode: "\xed\xa0\x80")"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
