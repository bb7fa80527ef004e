/*
 * Checks that a log rate limit lets a burst of ten lines through, then one line per 200 ms, and
 * reports how many were dropped in between. The first test drives RateLimit with made-up times, so
 * it does not sleep; the second goes through the logging macro and reads the result from a
 * Capture.
 */
#include "log/rate_limit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "log/capture.hpp"

namespace logging {
namespace {

using namespace std::chrono_literals;

TEST(RateLimitTest, ABurstThenASteadyRateAndACountOfWhatWasDropped) {
    RateLimit limit;
    const auto start = RateLimit::Clock::time_point{} + 1h;
    struct Step {
        std::chrono::milliseconds at;
        // A value is the number of lines dropped since the last admitted one.
        std::optional<std::uint64_t> admitted;  // nothing: dropped
    };
    std::vector<Step> steps;
    for (int i = 0; i < 10; ++i) {
        steps.push_back({0ms, 0});  // the burst
    }
    steps.push_back({0ms, std::nullopt});
    steps.push_back({100ms, std::nullopt});  // half a line earned
    steps.push_back({200ms, 2});             // a whole one: two were dropped
    steps.push_back({200ms, std::nullopt});
    // The 4800 ms since the last admission would earn 24 lines, but ten are admitted here in all:
    // this one, which reports the drop at 200 ms, and the nine below.
    steps.push_back({5000ms, 1});  // refilled, and never more than the burst
    for (int i = 0; i < 9; ++i) {
        steps.push_back({5000ms, 0});
    }
    steps.push_back({5000ms, std::nullopt});
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(limit.admit(start + steps[i].at), steps[i].admitted) << "step " << i;
    }
}

TEST(RateLimitTest, AFloodAtOneCallSiteLeavesTheBurstAndOtherSitesAlone) {
    Capture capture("error");
    // One macro expansion run 30 times shares one limit, so ten lines pass. The expansion after
    // the loop has its own, which makes 11 messages.
    for (int i = 0; i < 30; ++i) {
        LIVE_LOG_LIMITED(Level::error, "test", "flooding line");
    }
    LIVE_LOG_LIMITED(Level::error, "test", "another site");
    const std::vector<std::string> messages = capture.messages();
    ASSERT_EQ(messages.size(), 11u);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "flooding line"), 10);
    EXPECT_EQ(messages.back(), "another site");
}

}  // namespace
}  // namespace logging
