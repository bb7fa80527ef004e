/*
 * Checks the functions that turn a time, a level, a target, a message and fields into log text.
 * Timestamps are tested on their own first; the plain and JSON layouts then use one fixed time, so
 * their expected prefix is constant. Both layouts share a row type but read its last member
 * differently. The formatters append to a string that each test starts empty, and they take what
 * they need as arguments, colour included, so no logger settings are involved.
 */
#include "log/format.hpp"

#include <gtest/gtest.h>

#include "data/json.hpp"

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using logging::Level;

// 2026-12-16T13:09:55.123456789Z
const system_clock::time_point noon_ish =
    sys_days{year{2026} / 12 / 16} + 13h + 9min + 55s + 123456789ns;

struct TimestampCase {
    std::string name;
    system_clock::time_point time;
    std::string expected;
};

void PrintTo(const TimestampCase& c, std::ostream* os) {
    *os << c.name;
}

// The fixture is empty: it exists to tie the table's rows to the test body below.
class Timestamp : public testing::TestWithParam<TimestampCase> {};

TEST_P(Timestamp, IsUtcWithMicroseconds) {
    std::string out;
    logging::append_timestamp(out, GetParam().time);
    EXPECT_EQ(out, GetParam().expected);
}

// The nanoseconds 123456789 become 123456 microseconds; the remaining 789 are cut off, not rounded
// up. The row before the epoch guards the split into seconds and fraction: -500 ms must floor to
// second -1 plus 500000 microseconds, giving 23:59:59.500000 of the day before. Truncating towards
// zero would leave second 0 with a negative fraction.
INSTANTIATE_TEST_SUITE_P(
    Cases, Timestamp,
    testing::Values(
        TimestampCase{"sub_microseconds_dropped", noon_ish, "2026-12-16T13:09:55.123456Z"},
        TimestampCase{"whole_second_padded", sys_days{year{2027} / 1 / 2} + 3h + 4min + 5s,
                      "2027-01-02T03:04:05.000000Z"},
        TimestampCase{"leap_day_last_microsecond",
                      sys_days{year{2028} / 2 / 29} + 23h + 59min + 59s + 999999us,
                      "2028-02-29T23:59:59.999999Z"},
        TimestampCase{"before_epoch_rounds_down", system_clock::time_point{} - 500ms,
                      "1969-12-31T23:59:59.500000Z"}),
    [](const auto& info) { return info.param.name; });

struct LineCase {
    std::string name;
    Level level;
    std::string target;
    std::string message;
    std::vector<logging::Field> fields;
    // In the JsonLine suite it holds what follows the time member and its comma instead.
    std::string expected;  // after the timestamp and its blank
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class Line : public testing::TestWithParam<LineCase> {};

TEST_P(Line, HasTheStructuredLayout) {
    const LineCase& c = GetParam();
    std::string out;
    // The final argument switches colour off. The whole line is compared below, so a stray escape
    // code or a trailing newline would fail too.
    logging::format_line(out, noon_ish, c.level, c.target, c.message, c.fields, false);
    EXPECT_EQ(out, "2026-12-16T13:09:55.123456Z " + c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Line,
    testing::Values(
        LineCase{"info_right_aligned",
                 Level::info,
                 "live",
                 "starting live service",
                 {logging::text("addr", "0.0.0.0:4000")},
                 R"( INFO live: starting live service addr="0.0.0.0:4000")"},
        LineCase{"warn_right_aligned", Level::warn, "client", "slow", {}, " WARN client: slow"},
        LineCase{"trace",
                 Level::trace,
                 "client::message",
                 "parsing message",
                 {},
                 "TRACE client::message: parsing message"},
        LineCase{"debug",
                 Level::debug,
                 "client",
                 "created request",
                 {},
                 "DEBUG client: created request"},
        LineCase{"error_with_fields_in_order",
                 Level::error,
                 "client::manager",
                 "failed",
                 {logging::integer("connections", 2), logging::integer("delta", -7),
                  logging::raw("err", "Timeout(5s)")},
                 "ERROR client::manager: failed connections=2 delta=-7 err=Timeout(5s)"},
        LineCase{"empty_message_keeps_fields",
                 Level::trace,
                 "client",
                 "",
                 {logging::masked("negotiation.token"), logging::masked("negotiation.cookie")},
                 R"(TRACE client: negotiation.token="********" negotiation.cookie="********")"},
        LineCase{"empty_message_no_fields", Level::error, "live", "", {}, "ERROR live:"},
        LineCase{"text_value_escaped",
                 Level::info,
                 "live",
                 "got",
                 {logging::text("data", "{\"a\":\"\\n\"}\n\x1b\xff")},
                 R"( INFO live: got data="{\"a\":\"\\n\"}\n\u{1b}\xff")"},
        LineCase{"line_breaks_never_split_a_line",
                 Level::error,
                 "live",
                 "two\nlines",
                 {logging::raw("err", "first\r\nsecond")},
                 R"(ERROR live: two\nlines err=first\r\nsecond)"}),
    [](const auto& info) { return info.param.name; });

// A fixture of its own, although the row type is the same: GoogleTest runs each table against all
// the tests of its fixture, so sharing Line would check JSON rows against the plain layout.
class JsonLine : public testing::TestWithParam<LineCase> {};

TEST_P(JsonLine, IsOneValidJsonObject) {
    const LineCase& c = GetParam();
    std::string out;
    logging::format_json_line(out, noon_ish, c.level, c.target, c.message, c.fields);
    // The literal supplies the opening brace, the time and the comma, so a row's expected text
    // starts at "level" and runs to the closing brace.
    EXPECT_EQ(out, R"({"time":"2026-12-16T13:09:55.123456Z",)" + c.expected);
    // The project's own strict reader takes it (valid UTF-8, no raw control
    // characters, nothing after the object).
    auto document = data::read_json(out);
    // Must be an ASSERT: the next check dereferences the document, which is there only when the
    // read succeeded.
    ASSERT_TRUE(document) << document.error().message();
    EXPECT_TRUE(document->is_object());
    // The formatter adds no line ending of its own, and a newline in the data has to appear as a
    // backslash and an n.
    EXPECT_EQ(out.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonLine,
    testing::Values(
        LineCase{"info_with_a_text_field",
                 Level::info,
                 "live",
                 "starting live service",
                 {logging::text("addr", "0.0.0.0:4000")},
                 R"("level":"INFO","target":"live","message":"starting live service",)"
                 R"("fields":{"addr":"0.0.0.0:4000"}})"},
        LineCase{"levels_without_padding",
                 Level::warn,
                 "client",
                 "slow",
                 {},
                 R"("level":"WARN","target":"client","message":"slow","fields":{}})"},
        LineCase{"integers_are_numbers_debug_forms_strings",
                 Level::error,
                 "client::manager",
                 "failed",
                 {logging::integer("connections", 2), logging::integer("delta", -7),
                  logging::raw("err", R"(Timeout { message: "ws connect timed out" })")},
                 R"("level":"ERROR","target":"client::manager","message":"failed",)"
                 R"("fields":{"connections":2,"delta":-7,)"
                 R"("err":"Timeout { message: \"ws connect timed out\" }"}})"},
        LineCase{"credentials_masked",
                 Level::trace,
                 "client",
                 "",
                 {logging::masked("negotiation.token"), logging::masked("negotiation.cookie")},
                 R"("level":"TRACE","target":"client","message":"",)"
                 R"("fields":{"negotiation.token":"********","negotiation.cookie":"********"}})"},
        LineCase{"text_escaped_invalid_utf8_replaced",
                 Level::debug,
                 "live",
                 "got",
                 {logging::text("data", "{\"a\":\"\\n\"}\n\x1b\xff")},
                 "\"level\":\"DEBUG\",\"target\":\"live\",\"message\":\"got\","
                 "\"fields\":{\"data\":\"{\\\"a\\\":\\\"\\\\n\\\"}\\n\\u001b\xef\xbf\xbd\"}}"},
        LineCase{"line_breaks_and_quotes_in_the_message",
                 Level::error,
                 "live",
                 "two\nlines\t\"q\"",
                 {logging::raw("err", "first\r\nsecond")},
                 R"("level":"ERROR","target":"live","message":"two\nlines\t\"q\"",)"
                 R"("fields":{"err":"first\r\nsecond"}})"},
        LineCase{"non_ascii_kept",
                 Level::info,
                 "live::server::drivers",
                 "driver",
                 {logging::text("name", "P\xc3\xa9rez")},
                 "\"level\":\"INFO\",\"target\":\"live::server::drivers\",\"message\":\"driver\","
                 "\"fields\":{\"name\":\"P\xc3\xa9rez\"}}"}),
    [](const auto& info) { return info.param.name; });

TEST(LineColour, StylesEachPieceAndResets) {
    const logging::Field fields[] = {logging::text("addr", "a"), logging::integer("n", 2)};
    std::string out;
    logging::format_line(out, noon_ish, Level::info, "live", "hi", fields, true);
    // Each styled piece opens with its code and closes with a reset (0m), so no style runs on into
    // the next: dim (2) for the timestamp, the target and the equals signs, green (32) for INFO,
    // italic (3) for field names. The message and the values stay unstyled. The padding blank of
    // INFO lies inside the green span.
    EXPECT_EQ(out,
              "\x1b[2m2026-12-16T13:09:55.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
              "\x1b[2mlive:\x1b[0m hi "
              "\x1b[3maddr\x1b[0m\x1b[2m=\x1b[0m\"a\" \x1b[3mn\x1b[0m\x1b[2m=\x1b[0m2");
}

TEST(LineColour, EachLevelHasItsOwnColour) {
    const std::pair<Level, std::string> expected[] = {
        {Level::trace, "\x1b[35mTRACE\x1b[0m"}, {Level::debug, "\x1b[34mDEBUG\x1b[0m"},
        {Level::info, "\x1b[32m INFO\x1b[0m"},  {Level::warn, "\x1b[33m WARN\x1b[0m"},
        {Level::error, "\x1b[31mERROR\x1b[0m"},
    };
    for (const auto& [level, label] : expected) {
        std::string out;
        logging::format_line(out, noon_ish, level, "t", "m", {}, true);
        // The blanks around the label make sure the colour span starts and ends exactly at the
        // level, padding included.
        EXPECT_NE(out.find(" " + label + " "), std::string::npos) << out;
    }
}

}  // namespace
