/*
 * Runs the parser on plain strings first, then the search and the loading on real files in a fresh
 * temporary tree. The table of cases fixes what each line means and where reading ends, so the
 * file tests need only a few simple contents. Those later tests change the environment and the
 * working directory, which belong to the whole process: each starts with its three variables
 * unset, and the two that move to another directory go back before they check anything.
 */
#include "env/dotenv.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using env::Assignment;
using Assignments = std::vector<Assignment>;

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores. The content is a std::string, which lets a case carry a NUL
// byte.
struct ParseCase {
    std::string name;
    std::string content;
    Assignments expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages
// instead of the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseDotenv : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseDotenv, ReadsAssignments) {
    EXPECT_EQ(env::parse_dotenv(GetParam().content), GetParam().expected);
}

// The expected list keeps file order and repeated names: choosing between two values is left to
// the loading, not the parser. Two literals need their odd form. The byte order mark stands apart
// from "A=1" because a hex escape would swallow the A as another digit. The NUL case passes its
// length, 4 + 6 + 4 = 14 bytes; without it the string would end at "B=x", a well-formed line, and
// the case would test nothing about NUL.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseDotenv,
    testing::Values(
        ParseCase{"empty_file", "", {}},
        ParseCase{"plain",
                  "ORIGIN=http://localhost:3000\nLIVE_ADDRESS=127.0.0.1:4000\n",
                  {{"ORIGIN", "http://localhost:3000"}, {"LIVE_ADDRESS", "127.0.0.1:4000"}}},
        ParseCase{"no_final_newline", "A=1", {{"A", "1"}}},
        ParseCase{
            "comments_and_blank_lines", "# settings\n\n   \n  # indented\nA=1\n", {{"A", "1"}}},
        ParseCase{"export_prefix", "export A=1\nexport\tB=2\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"variable_named_export", "export=1\n", {{"export", "1"}}},
        ParseCase{"blanks_around", "  A = spaced value  \n", {{"A", "spaced value"}}},
        ParseCase{"empty_value", "A=\nB=  \n", {{"A", ""}, {"B", ""}}},
        ParseCase{"crlf", "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"byte_order_mark",
                  "\xEF\xBB\xBF"
                  "A=1\n",
                  {{"A", "1"}}},
        ParseCase{"inline_comment", "A=1 # note\nB=a#b\n", {{"A", "1"}, {"B", "a#b"}}},
        ParseCase{"unquoted_keeps_quotes_and_equals", "A=it's \"x\"=y\n", {{"A", "it's \"x\"=y"}}},
        ParseCase{"single_quotes_literal", R"(A='a \n "b" # c')", {{"A", R"(a \n "b" # c)"}}},
        ParseCase{
            "double_quote_escapes", R"(A="l1\nl2 \"q\" \\ \t|")", {{"A", "l1\nl2 \"q\" \\ \t|"}}},
        ParseCase{"double_quote_unknown_escape_kept", R"(A="C:\dir\$x")", {{"A", R"(C:\dir\$x)"}}},
        ParseCase{"quoted_then_comment", "A=\"x\" # c\nB='y'  \n", {{"A", "x"}, {"B", "y"}}},
        ParseCase{"quoted_keeps_blanks", "A=\"  padded  \"\n", {{"A", "  padded  "}}},
        ParseCase{"references_not_expanded", "A=${HOME}/x\n", {{"A", "${HOME}/x"}}},
        ParseCase{"repeated_name_kept_in_order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
        // A malformed line ends the file; what came before stays.
        ParseCase{"no_equals_stops", "A=1\nJUST TEXT\nB=2\n", {{"A", "1"}}},
        ParseCase{"missing_name_stops", "A=1\n=2\nB=3\n", {{"A", "1"}}},
        ParseCase{"name_with_digit_first_stops", "A=1\n1B=2\n", {{"A", "1"}}},
        ParseCase{"name_with_dash_stops", "A=1\nMY-VAR=2\n", {{"A", "1"}}},
        ParseCase{"unterminated_double_stops", "A=1\nB=\"open\nC=3\n", {{"A", "1"}}},
        ParseCase{"unterminated_single_stops", "A=1\nB='open\nC=3\n", {{"A", "1"}}},
        ParseCase{"text_after_quote_stops", "A=1\nB=\"x\"y\nC=3\n", {{"A", "1"}}},
        ParseCase{"nul_byte_stops", std::string("A=1\nB=x\0y\nC=3\n", 14), {{"A", "1"}}},
        ParseCase{"malformed_first_line", "oops\nA=1\n", {}}),
    [](const auto& info) { return info.param.name; });

// A fresh directory tree under the test's temporary folder.
class DotenvFiles : public testing::Test {
  protected:
    // The variables are cleared here as well as in TearDown, since a value inherited from the
    // shell would win over the file and change the results. A failed ASSERT in SetUp makes
    // GoogleTest skip the test body, so no test writes below an unset root_.
    void SetUp() override {
        // mkdtemp replaces the six X in place, so it needs a writable buffer, and the string holds
        // the real directory name only after the call.
        std::string pattern = (fs::path(testing::TempDir()) / "dotenv-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ::unsetenv("LIVE_ENV_TEST_A");
        ::unsetenv("LIVE_ENV_TEST_B");
        ::unsetenv("LIVE_ENV_TEST_C");
    }
    void TearDown() override {
        ::unsetenv("LIVE_ENV_TEST_A");
        ::unsetenv("LIVE_ENV_TEST_B");
        ::unsetenv("LIVE_ENV_TEST_C");
        // With an error code remove_all reports a failure through it instead of throwing, so a
        // leftover folder doesn't fail a test.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Creates the missing parent folders first, because an ofstream doesn't. The stream is a
    // temporary that closes at the end of its statement, so the content is on disk before the
    // caller loads it.
    static void write_file(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    // Keeps unset (nothing) apart from set but empty (""), a difference that several tests rely
    // on. The value is copied, as a later setenv or unsetenv may invalidate the pointer from
    // getenv.
    static std::optional<std::string> get(const char* name) {
        const char* value = ::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }

    fs::path root_;
};

TEST_F(DotenvFiles, FoundInAParentWhenTheDirectoryHasNone) {
    write_file(root_ / "a" / ".env", "LIVE_ENV_TEST_A=from parent\n");
    fs::create_directories(root_ / "a" / "b" / "c");
    EXPECT_EQ(env::find_dotenv(root_ / "a" / "b" / "c"), root_ / "a" / ".env");
    env::load_dotenv_from(root_ / "a" / "b" / "c");
    EXPECT_EQ(get("LIVE_ENV_TEST_A"), "from parent");
}

// LIVE_ENV_TEST_B stands only in the outer file, so its absence shows that the search ends at the
// nearest file and the two are not merged.
TEST_F(DotenvFiles, NearestFileWinsAndIsTheOnlyOneLoaded) {
    write_file(root_ / ".env", "LIVE_ENV_TEST_A=outer\nLIVE_ENV_TEST_B=outer\n");
    write_file(root_ / "inner" / ".env", "LIVE_ENV_TEST_A=inner\n");
    env::load_dotenv_from(root_ / "inner");
    EXPECT_EQ(get("LIVE_ENV_TEST_A"), "inner");
    EXPECT_EQ(get("LIVE_ENV_TEST_B"), std::nullopt);
}

TEST_F(DotenvFiles, ADirectoryNamedDotenvIsPassedOver) {
    write_file(root_ / ".env", "LIVE_ENV_TEST_A=file\n");
    fs::create_directories(root_ / "inner" / ".env");
    EXPECT_EQ(env::find_dotenv(root_ / "inner"), root_ / ".env");
}

// A variable that is set but empty counts as present: B stays "" and only C, which was unset,
// takes the file's value.
TEST_F(DotenvFiles, TheEnvironmentKeepsItsValues) {
    write_file(root_ / ".env",
               "LIVE_ENV_TEST_A=file\nLIVE_ENV_TEST_B=file\nLIVE_ENV_TEST_C=file\n");
    ::setenv("LIVE_ENV_TEST_A", "environment", 1);
    ::setenv("LIVE_ENV_TEST_B", "", 1);
    env::load_dotenv_from(root_);
    EXPECT_EQ(get("LIVE_ENV_TEST_A"), "environment");
    EXPECT_EQ(get("LIVE_ENV_TEST_B"), "");
    EXPECT_EQ(get("LIVE_ENV_TEST_C"), "file");
}

// Together with the test above, this means the loading must tell variables that were there before
// from those it set itself: setting each line only if the name is still unset would leave "first"
// here.
TEST_F(DotenvFiles, LaterAssignmentInTheFileWinsOverEarlierOne) {
    write_file(root_ / ".env", "LIVE_ENV_TEST_A=first\nLIVE_ENV_TEST_A=second\n");
    env::load_dotenv_from(root_);
    EXPECT_EQ(get("LIVE_ENV_TEST_A"), "second");
}

// Lines before the malformed one take effect although the file as a whole is not well formed;
// nothing after it is read, even a good assignment.
TEST_F(DotenvFiles, MalformedLineStopsLoadingAndKeepsEarlierLines) {
    write_file(root_ / ".env", "LIVE_ENV_TEST_A=kept\nnot an assignment\nLIVE_ENV_TEST_B=lost\n");
    env::load_dotenv_from(root_);
    EXPECT_EQ(get("LIVE_ENV_TEST_A"), "kept");
    EXPECT_EQ(get("LIVE_ENV_TEST_B"), std::nullopt);
}

TEST_F(DotenvFiles, LoadsFromTheWorkingDirectory) {
    write_file(root_ / ".env", "LIVE_ENV_TEST_A=here\n");
    fs::create_directories(root_ / "sub");
    // The working directory is shared by the whole process, so it is restored before the check;
    // otherwise later tests would start inside a folder that TearDown removes.
    const fs::path before = fs::current_path();
    fs::current_path(root_ / "sub");
    env::load_dotenv();
    fs::current_path(before);
    EXPECT_EQ(get("LIVE_ENV_TEST_A"), "here");
}

// The path "deeper" has no parent of its own to climb to, so the start must first be joined to the
// working directory. The search then passes sub/deeper and sub before it reaches root_.
TEST_F(DotenvFiles, RelativeStartIsTakenFromTheWorkingDirectory) {
    write_file(root_ / ".env", "LIVE_ENV_TEST_A=x\n");
    fs::create_directories(root_ / "sub" / "deeper");
    const fs::path before = fs::current_path();
    fs::current_path(root_ / "sub");
    const auto found = env::find_dotenv("deeper");
    fs::current_path(before);
    EXPECT_EQ(found, root_ / ".env");
}

}  // namespace
