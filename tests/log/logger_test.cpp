/*
 * Checks the logger through its macros: which records pass the filter, how a line looks as text
 * and as JSON, and what is given back when a capture ends. Filter, format, colour and sink are
 * settings shared by the whole program, so a test either holds a `Capture`, which collects records
 * and restores the earlier settings at the end of its scope, or resets by hand what it changed.
 * Tests of standard output do without a capture, since they need the real output path. The
 * call-site tests send several records through one macro use, because a decision kept from an
 * earlier filter or target would show only there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/capture.hpp"
#include "log/format.hpp"
#include "log/log.hpp"
#include "test_support/timestamp.hpp"

namespace {

using live::test::is_timestamp;
using logging::Level;

// Renders the time with the logger's own function, so the result can be compared as text with the
// stamp of a line.
std::string timestamp_now() {
    std::string out;
    logging::append_timestamp(out, std::chrono::system_clock::now());
    return out;
}

// Length of the stamp with its closing `Z`. The tests cut lines at this offset, so a change of the
// time layout must be followed here.
constexpr std::size_t timestamp_size = 27;

TEST(Logger, WritesTheLayoutWithATimestampOfNow) {
    logging::Capture capture("trace");
    // Taken before and after the logging, the two times enclose the stamp without a fixed clock.
    const std::string before = timestamp_now();
    LIVE_LOG_INFO("live", "starting live service", logging::text("addr", "0.0.0.0:4000"));
    LIVE_LOG_ERROR("client::manager", "stream ended unexpectedly, restarting client");
    const std::string after = timestamp_now();

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string stamp = lines[0].text.substr(0, timestamp_size);
    EXPECT_TRUE(is_timestamp(stamp)) << lines[0].text;
    EXPECT_LE(before, stamp);  // the same fixed-width layout orders as the times do
    EXPECT_LE(stamp, after);
    // The level is padded to five characters: with the separating space, INFO has two spaces
    // before it and ERROR, further down, has one.
    EXPECT_EQ(lines[0].text.substr(timestamp_size),
              R"(  INFO live: starting live service addr="0.0.0.0:4000")");
    EXPECT_EQ(lines[0].level, Level::info);
    EXPECT_EQ(lines[0].target, "live");
    EXPECT_EQ(lines[0].message, "starting live service");
    // A captured field holds its rendered text, so the quotes are part of the value.
    EXPECT_EQ(lines[0].fields,
              (std::vector<std::pair<std::string, std::string>>{{"addr", "\"0.0.0.0:4000\""}}));
    EXPECT_TRUE(lines[1].text.ends_with(
        "Z ERROR client::manager: stream ended unexpectedly, restarting client"))
        << lines[1].text;
}

TEST(Logger, FieldsAreNotEvaluatedWhenTheLevelIsOff) {
    logging::Capture capture("client=debug");
    int evaluated = 0;
    // Counts its own calls, which shows whether the macro evaluated its arguments.
    const auto field = [&] {
        ++evaluated;
        return logging::integer("n", evaluated);
    };
    // Both records are off, for different reasons: trace lies below the debug level set for
    // "client", and no directive covers "live".
    LIVE_LOG_TRACE("client::message", "parsing message", field());
    LIVE_LOG_INFO("live", "starting live service", field());
    EXPECT_EQ(evaluated, 0);
    LIVE_LOG_DEBUG("client", "created request", field());
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"created request"});
}

TEST(Logger, FilterFollowsEachReinstall) {
    logging::Capture capture("error");
    EXPECT_FALSE(logging::enabled(Level::info, "live"));
    // Replaces the whole filter and adds nothing to the old one. "live" also covers targets below
    // it such as "live::server::live", while "client" is left without a directive for info.
    logging::set_filter("live=info");
    EXPECT_TRUE(logging::enabled(Level::info, "live::server::live"));
    EXPECT_FALSE(logging::enabled(Level::info, "client"));
    logging::set_filter("");
    EXPECT_FALSE(logging::enabled(Level::info, "live"));
    EXPECT_TRUE(logging::enabled(Level::error, "live"));
}

// Each of these is one call site, whose decision the logger may cache.
void log_from_one_site(Level level) {
    LIVE_LOG(level, "client::message", "from the site");
}
void log_with_target(std::string_view target) {
    LIVE_LOG_INFO(target, "runtime target");
}

TEST(CallSite, FollowsEachNewFilter) {
    logging::Capture capture("error");
    // The wanted result changes back and forth, so a decision left over from an earlier step would
    // be noticed. The third row shows the directive for "client" winning over the general level,
    // the fifth that an empty filter stops info.
    const std::pair<std::string, bool> steps[] = {
        {"client=trace", true},
        {"client::message=warn", false},
        {"trace,client=off", false},
        {"client::message=debug", true},
        {"", false},
        {"info", true},
    };
    for (const auto& [filter, passes] : steps) {
        logging::set_filter(filter);
        // Empties the records but leaves the capture in place, so each step counts its own line
        // alone.
        capture.clear();
        log_from_one_site(Level::info);
        EXPECT_EQ(capture.lines().size(), passes ? 1u : 0u) << "LIVE_LOG=" << filter;
    }
}

TEST(CallSite, FollowsTheFilterThatACaptureRestores) {
    logging::Capture outer("client=info");
    log_from_one_site(Level::info);
    {
        logging::Capture inner("error");
        // The inner filter stops this one. The site has just been let through by the outer filter,
        // and must be let through again once the inner capture ends.
        log_from_one_site(Level::info);
        EXPECT_TRUE(inner.lines().empty());
    }
    log_from_one_site(Level::info);
    // The records before and after the inner scope.
    EXPECT_EQ(outer.lines().size(), 2u);
}

TEST(CallSite, DecidesARuntimeTargetOnEachCall) {
    logging::Capture capture("client=info");
    // The three calls share one call site. The yes given to "client" must not carry over to
    // "live", nor the no given to "live" to "client::manager".
    log_with_target("client");
    log_with_target("live");
    log_with_target("client::manager");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].target, "client");
    EXPECT_EQ(lines[1].target, "client::manager");
}

TEST(Logger, CaptureRestoresTheEarlierSettings) {
    // Set by hand so that the capture has something other than the empty filter to restore.
    logging::set_filter("warn");
    {
        logging::Capture capture("trace");
        EXPECT_TRUE(logging::enabled(Level::trace, "live"));
    }
    EXPECT_FALSE(logging::enabled(Level::info, "live"));
    EXPECT_TRUE(logging::enabled(Level::warn, "live"));
    logging::set_filter("");
}

TEST(Logger, WritesWholeLinesToStandardOutput) {
    logging::set_filter("info");
    logging::set_colour(false);
    testing::internal::CaptureStdout();
    LIVE_LOG_INFO("live", "one", logging::integer("connections", 2));
    LIVE_LOG_WARN("live", "two");
    const std::string out = testing::internal::GetCapturedStdout();
    logging::set_filter("");
    const std::string first = "  INFO live: one connections=2\n";
    const std::string second = "  WARN live: two\n";
    // Asserted first, because the offsets below rely on it: substr throws when its start lies
    // beyond the end.
    ASSERT_EQ(out.size(), 2 * timestamp_size + first.size() + second.size()) << out;
    EXPECT_TRUE(is_timestamp(out.substr(0, timestamp_size))) << out;
    EXPECT_EQ(out.substr(timestamp_size, first.size()), first);
    const std::size_t second_at = timestamp_size + first.size();
    EXPECT_TRUE(is_timestamp(out.substr(second_at, timestamp_size))) << out;
    EXPECT_EQ(out.substr(second_at + timestamp_size), second);
}

TEST(Init, EmptyDirectivesLetOnlyErrorThrough) {
    // Created before init(), so that the filter init() installs is undone when the capture goes.
    logging::Capture capture;
    logging::init("", false);
    LIVE_LOG_INFO("live", "starting live service");
    LIVE_LOG_WARN("live", "warned");
    LIVE_LOG_ERROR("live", "failed");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"failed"});
}

TEST(Init, ReportsInvalidDirectivesOnStandardErrorAndKeepsTheRest) {
    logging::Capture capture;
    // Surrounds init() alone, so the text compared is what init() itself reports.
    testing::internal::CaptureStderr();
    logging::init("client=loud,live=info", false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "LIVE_LOG: ignoring invalid directive \"client=loud\": unknown level "
              "\"loud\"\n");
    LIVE_LOG_INFO("live", "starting live service");
    // Dropped: the directive for "client" was invalid, and the one that was kept covers "live"
    // only.
    LIVE_LOG_WARN("client", "warned");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"starting live service"});
}

TEST(Init, TheColourChoiceDecidesTheAnsiCodes) {
    for (const bool colour : {true, false}) {
        logging::Capture capture;
        logging::init("error", colour);
        LIVE_LOG_ERROR("live", "failed");
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        // The escape character must be present exactly when colour was chosen, so one comparison
        // covers both rounds.
        EXPECT_EQ(lines[0].text.find('\x1b') != std::string::npos, colour) << lines[0].text;
    }
}

}  // namespace

TEST(Init, JsonLinesOnStandardOutputWithoutColour) {
    // Colour is asked for on purpose: the comparison of the whole line below shows that JSON lines
    // carry no codes all the same.
    logging::init("info", true, logging::Format::json);
    testing::internal::CaptureStdout();
    LIVE_LOG_INFO("live", "starting live service", logging::text("addr", "0.0.0.0:4000"),
                  logging::integer("workers", 2));
    const std::string out = testing::internal::GetCapturedStdout();
    // There is no capture here to restore the settings, so the format and the filter are put back
    // by hand before the checks.
    logging::init("", true, logging::Format::text);
    const std::string head = R"({"time":")";
    // Starts with the quote that closes the time. Text fields are quoted in JSON, integers are
    // not.
    const std::string tail =
        R"(","level":"INFO","target":"live","message":"starting live service",)"
        R"("fields":{"addr":"0.0.0.0:4000","workers":2}})"
        "\n";
    ASSERT_EQ(out.size(), head.size() + timestamp_size + tail.size()) << out;
    EXPECT_TRUE(out.starts_with(head)) << out;
    EXPECT_TRUE(is_timestamp(out.substr(head.size(), timestamp_size))) << out;
    EXPECT_TRUE(out.ends_with(tail)) << out;
}

TEST(Logger, ACaptureWritesTextAndRestoresTheFormat) {
    // Set before the capture, which has to switch to text for its own scope and come back to JSON
    // afterwards.
    logging::set_format(logging::Format::json);
    {
        logging::Capture capture("error");
        LIVE_LOG_ERROR("live", "failed", logging::integer("n", 1));
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].text.ends_with(" ERROR live: failed n=1")) << lines[0].text;
    }
    std::string seen;
    logging::Sink previous =
        logging::set_sink([&seen](const logging::Record& record) { seen = record.line; });
    LIVE_LOG_ERROR("live", "failed");
    logging::set_sink(std::move(previous));
    logging::set_format(logging::Format::text);
    EXPECT_TRUE(seen.starts_with(R"({"time":")")) << seen;
}

TEST(Logger, ACaptureMayFollowJsonLines) {
    logging::Capture capture("info");
    // Comes after the capture was made, since making one selects the text layout.
    logging::set_format(logging::Format::json);
    // masked() is given the name alone; the value in the line is a row of asterisks.
    LIVE_LOG_INFO("client", "subscribed", logging::masked("negotiation.token"));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].text.ends_with(R"(","level":"INFO","target":"client","message":"subscribed",)"
                                R"("fields":{"negotiation.token":"********"}})"))
        << lines[0].text;
    // The fields keep their rendering in the text layout.
    EXPECT_EQ(
        lines[0].fields,
        (std::vector<std::pair<std::string, std::string>>{{"negotiation.token", "\"********\""}}));
}
