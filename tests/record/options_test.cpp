// The recorder's command line.
#include "record/options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace record {
namespace {

using namespace std::chrono_literals;

// A number without a unit counts as seconds, so "90" equals "90s". The longest length accepted
// here is 24h, with 25h refused. The twenty-digit row exceeds what 64 bits can hold and must be
// refused, not wrapped round to some small value. Zero parses, though --duration turns it down in
// a later test.
TEST(Duration, WholeNumbersWithAUnit) {
    const std::vector<std::pair<std::string, std::optional<std::chrono::milliseconds>>> rows = {
        {"250ms", 250ms},
        {"90s", 90s},
        {"90", 90s},
        {"5m", 5min},
        {"2h", 2h},
        {"0", 0ms},
        {"24h", 24h},
        {"25h", std::nullopt},
        {"", std::nullopt},
        {"s", std::nullopt},
        {"1.5s", std::nullopt},
        {"-1s", std::nullopt},
        {"3 s", std::nullopt},
        {"3d", std::nullopt},
        {"99999999999999999999s", std::nullopt},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_duration(text), expected);
    }
}

TEST(Options, Defaults) {
    const Parsed parsed = parse_options({});
    // Has to be an ASSERT: std::get on the wrong alternative throws.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const Options& options = std::get<Options>(parsed);
    EXPECT_EQ(options.out, "-");
    EXPECT_FALSE(options.force);
    // An unset duration is an empty optional, which stays distinct from any length given.
    EXPECT_FALSE(options.duration);
    EXPECT_EQ(options.pause, 3s);
}

TEST(Options, EveryOption) {
    const Parsed parsed =
        parse_options({"--out", "session.txt", "--force", "--duration", "5m", "--pause", "250ms"});
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const Options& options = std::get<Options>(parsed);
    EXPECT_EQ(options.out, "session.txt");
    EXPECT_TRUE(options.force);
    // The unit is converted on parsing, so 5m is held as 300000 ms.
    EXPECT_EQ(options.duration, std::optional<std::chrono::milliseconds>(5min));
    EXPECT_EQ(options.pause, 250ms);
}

// Help is recognised after other options too, and takes the place of the options read so far.
TEST(Options, Help) {
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse_options({"--help"})));
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse_options({"--out", "x", "-h"})));
}

// The reason is compared in full because it is what the user gets to read. An --out at the end of
// the line and an --out followed by an empty string are told apart, and a bad length of time is
// repeated in quotes. An argument without dashes is reported as an unknown option.
TEST(Options, BadArgumentsSayWhy) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"--outt", "x"}, "unknown option --outt"},
        {{"x.txt"}, "unknown option x.txt"},
        {{"--out"}, "--out needs a value"},
        {{"--out", ""}, "--out needs a file name ('-' for standard output)"},
        {{"--duration", "0s"}, "--duration takes a length of time such as 90s or 5m, not '0s'"},
        {{"--duration", "soon"}, "--duration takes a length of time such as 90s or 5m, not 'soon'"},
        {{"--pause", "1.5s"}, "--pause takes a length of time such as 3s or 250ms, not '1.5s'"},
    };
    for (const auto& [args, reason] : rows) {
        SCOPED_TRACE(reason);
        const Parsed parsed = parse_options(args);
        ASSERT_TRUE(std::holds_alternative<BadArguments>(parsed));
        EXPECT_EQ(std::get<BadArguments>(parsed).reason, reason);
    }
}

}  // namespace
}  // namespace record
