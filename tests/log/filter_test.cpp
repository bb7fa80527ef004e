/*
 * Parses directive strings into filters and checks three results: whether a level passes for a
 * target, which notices come back for directives that cannot be used, and which threshold the
 * filter reports as its most verbose. The first two are table-driven: rows feed a parameterised
 * suite whose single body parses the row's string and compares the result with the row's
 * expectation. Each check parses or builds its own filter and none is installed in the logger, so
 * the cases do not depend on their order.
 */
#include "log/filter.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using logging::Filter;
using logging::Level;

// One row of the Directives suite. The name becomes part of the generated test's name, so it must
// be unique within its table and hold only letters, digits and underscores, as GoogleTest
// requires.
struct FilterCase {
    std::string name;
    std::string directives;
    std::string target;
    Level level;
    bool passes;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints the parameter;
// without it, a struct that has no stream operator is shown as raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

class Directives : public testing::TestWithParam<FilterCase> {};

TEST_P(Directives, DecideWhatPasses) {
    const FilterCase& c = GetParam();
    // Keeps the filter and drops the notices, so rows with unusable directives judge just what the
    // remaining ones decide.
    const Filter filter = Filter::parse(c.directives).filter;
    EXPECT_EQ(filter.enabled(c.level, c.target), c.passes)
        << "LIVE_LOG=" << c.directives << " target " << c.target;
}

// In specific_quieter, client::message matches both client=trace and client::message=warn; the
// longer path sets warn, so info is stopped. In general_still_applies the same string lets
// client::manager through at trace, because only the shorter path matches it. With neither a
// matching target nor a bare level the threshold stays at error, which is why client=trace still
// stops a warning from live.
INSTANTIATE_TEST_SUITE_P(
    Cases, Directives,
    testing::Values(
        // Nothing usable: ERROR only.
        FilterCase{"unset_lets_error", "", "live", Level::error, true},
        FilterCase{"unset_stops_warn", "", "live", Level::warn, false},
        FilterCase{"only_commas_and_blanks", " , ,, ", "live", Level::warn, false},
        FilterCase{"only_invalid", "loud,client=loud", "client", Level::warn, false},
        FilterCase{"only_invalid_keeps_error", "loud", "client", Level::error, true},
        // A bare level is the default for every target.
        FilterCase{"bare_level_passes", "info", "live::server::live", Level::info, true},
        FilterCase{"bare_level_stops_below", "info", "live", Level::debug, false},
        FilterCase{"level_case_insensitive", "DeBuG", "live", Level::debug, true},
        FilterCase{"off_stops_error", "off", "live", Level::error, false},
        FilterCase{"last_bare_level_wins", "trace,warn", "live", Level::info, false},
        // A target covers itself and its sub-paths only.
        FilterCase{"target_itself", "client=debug", "client", Level::debug, true},
        FilterCase{"target_sub_path", "client=debug", "client::message", Level::debug, true},
        FilterCase{"target_deep_sub_path", "live=trace", "live::server::drivers", Level::trace,
                   true},
        FilterCase{"not_a_longer_name", "client=debug", "clientx", Level::debug, false},
        FilterCase{"not_a_longer_segment", "client=debug", "client_x::y", Level::debug, false},
        FilterCase{"not_a_parent", "client::manager=debug", "client", Level::debug, false},
        FilterCase{"not_a_sibling", "client::manager=debug", "client::message", Level::debug,
                   false},
        FilterCase{"not_a_single_colon_path", "client=debug", "client:x", Level::debug, false},
        FilterCase{"other_targets_keep_error", "client=trace", "live", Level::error, true},
        FilterCase{"other_targets_stop_warn", "client=trace", "live", Level::warn, false},
        // The most specific directive wins, whatever the order.
        FilterCase{"specific_quieter", "client=trace,client::message=warn", "client::message",
                   Level::info, false},
        FilterCase{"specific_quieter_reversed", "client::message=warn,client=trace",
                   "client::message", Level::info, false},
        FilterCase{"general_still_applies", "client=trace,client::message=warn", "client::manager",
                   Level::trace, true},
        FilterCase{"specific_louder_than_default", "error,client::manager=debug", "client::manager",
                   Level::debug, true},
        FilterCase{"target_beats_bare_level", "trace,client=off", "client::message", Level::error,
                   false},
        FilterCase{"bare_level_after_target", "client=off,trace", "live", Level::trace, true},
        FilterCase{"repeated_target_last_wins", "client=trace,client=error", "client", Level::warn,
                   false},
        // Blanks and invalid neighbours do not spoil valid directives.
        FilterCase{"blanks_around", "  info , client = debug ", "client", Level::debug, true},
        FilterCase{"valid_next_to_invalid", "client=loud,live=info", "live", Level::info, true},
        FilterCase{"trailing_comma", "client=debug,", "client", Level::debug, true}),
    [](const auto& info) { return info.param.name; });

struct NoticeCase {
    std::string name;
    std::string directives;
    // Exact texts in the order of the directives; an empty list means the string parses without
    // complaint.
    std::vector<std::string> notices;
};

void PrintTo(const NoticeCase& c, std::ostream* os) {
    *os << c.name;
}

class Notices : public testing::TestWithParam<NoticeCase> {};

TEST_P(Notices, NameEachInvalidDirective) {
    // Comparing whole vectors checks count, order and wording at once, so a change of wording in
    // the parser has to be made in these rows too.
    EXPECT_EQ(Filter::parse(GetParam().directives).notices, GetParam().notices);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Notices,
    testing::Values(
        NoticeCase{"valid_and_empty", "info,,client=debug, ", {}},
        NoticeCase{"unknown_bare_level",
                   "verbose",
                   {R"(LIVE_LOG: ignoring invalid directive "verbose": unknown level "verbose")"}},
        NoticeCase{"bare_target_is_not_a_level",
                   "client",
                   {R"(LIVE_LOG: ignoring invalid directive "client": unknown level "client")"}},
        NoticeCase{"unknown_level_for_target",
                   "info,client=loud",
                   {R"(LIVE_LOG: ignoring invalid directive "client=loud": unknown level "loud")"}},
        NoticeCase{"empty_level",
                   "client=",
                   {R"(LIVE_LOG: ignoring invalid directive "client=": unknown level "")"}},
        NoticeCase{"empty_target",
                   "=debug",
                   {R"(LIVE_LOG: ignoring invalid directive "=debug": invalid target "")"}},
        NoticeCase{
            "single_colon_target",
            "client:message=debug",
            {R"(LIVE_LOG: ignoring invalid directive "client:message=debug": invalid target "client:message")"}},
        NoticeCase{
            "trailing_separator",
            "client::=debug",
            {R"(LIVE_LOG: ignoring invalid directive "client::=debug": invalid target "client::")"}},
        NoticeCase{
            "two_equals",
            "a=b=debug",
            {R"(LIVE_LOG: ignoring invalid directive "a=b=debug": expected a level or target=level)"}},
        NoticeCase{
            "control_bytes_quoted",
            "\x1b[31m",
            {R"(LIVE_LOG: ignoring invalid directive "\u{1b}[31m": unknown level "\u{1b}[31m")"}},
        NoticeCase{"each_reported_in_order",
                   "x, info ,y=z",
                   {R"(LIVE_LOG: ignoring invalid directive "x": unknown level "x")",
                    R"(LIVE_LOG: ignoring invalid directive "y=z": unknown level "z")"}}),
    [](const auto& info) { return info.param.name; });

TEST(MostVerbose, IsTheLeastSevereThresholdOfAnyDirective) {
    using logging::Threshold;
    // Without directives the threshold for every target is error, as with the empty string in the
    // table above.
    EXPECT_EQ(Filter().most_verbose(), Threshold::error);
    // The bare level gives warn and the target gives trace; the less severe of the two is the
    // answer, even though it holds for client alone.
    EXPECT_EQ(Filter::parse("warn,client=trace").filter.most_verbose(), Threshold::trace);
    // Turning one target off leaves the error default in force for the others, so the result must
    // not drop to off.
    EXPECT_EQ(Filter::parse("client=off").filter.most_verbose(), Threshold::error);
    // A bare off replaces the default itself, and no target is louder.
    EXPECT_EQ(Filter::parse("off").filter.most_verbose(), Threshold::off);
}

}  // namespace
