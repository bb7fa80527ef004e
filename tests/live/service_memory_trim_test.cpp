// When memory is given back: the policy over sequences of open-connection
// counts, and the task that looks at them on a timer.
#include "memory_trim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace live {
namespace {

using namespace std::chrono_literals;

// Feeds each row's counts to a policy in order and compares every answer, not just whether a trim
// came. A trim needs a fall from the highest count of at least 256, down to half or less, and a
// count that has stopped falling. With 5000, 0, 0 the second look sees the drop itself and waits;
// the third sees no further fall and trims.
TEST(TrimPolicy, TrimsOnceACrowdHasLeftAndTheCountStoppedFalling) {
    struct Row {
        const char* name;
        std::vector<std::size_t> counts;  // one per look
        std::vector<bool> trims;
    };
    // An eighth of 256 is 32, so going from 100 to 69, a fall of 31, counts as settled. In the
    // last row the trim moves the mark down from 5000 to 0; the later 200 lifts it only to 200,
    // and falling back to 0 is less than 256.
    const Row rows[] = {
        {"nobody ever", {0, 0, 0}, {false, false, false}},
        {"a crowd that stays", {0, 5000, 5000, 5000}, {false, false, false, false}},
        {"a crowd leaves at once: trimmed at the next look",
         {5000, 0, 0, 0},
         {false, false, true, false}},
        {"leaving over several looks: trimmed once settled",
         {5000, 3000, 1000, 10, 10, 10},
         {false, false, false, false, true, false}},
        {"settled within an eighth of the least fall",
         {5000, 100, 69, 69},
         {false, false, true, false}},
        {"not down to half", {5000, 2600, 2600}, {false, false, false}},
        {"half exactly", {5000, 2500, 2500}, {false, false, true}},
        {"a fall below the least worth a trim", {300, 50, 50}, {false, false, false}},
        {"the least fall exactly", {256, 0, 0}, {false, false, true}},
        {"counting rises after a fall: settled", {5000, 0, 100}, {false, false, true}},
        {"a second crowd after a trim is trimmed again",
         {5000, 0, 0, 4000, 4000, 0, 0},
         {false, false, true, false, false, false, true}},
        {"after a trim the mark is where the count was",
         {5000, 0, 0, 200, 0, 0},
         {false, false, true, false, false, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh policy for each row, since look() depends on the counts seen before.
        TrimPolicy policy(256);
        // Guards the indexing of trims below; a mismatch ends the whole test, not just this row.
        ASSERT_EQ(row.counts.size(), row.trims.size());
        for (std::size_t i = 0; i < row.counts.size(); ++i) {
            EXPECT_EQ(policy.look(row.counts[i]), row.trims[i]) << "look " << i;
        }
    }
}

TEST(TrimMemory, TheTaskLooksEveryIntervalAndTrimsWhenThePolicySays) {
    boost::asio::io_context io;
    std::atomic<std::size_t> open{1000};
    std::atomic<int> looks{0};
    std::atomic<int> trims{0};
    MemoryTrimOptions options;
    options.interval = 1ms;
    options.least_fall = 256;
    // Counts the trims instead of performing them, so the policy's decisions can be checked
    // exactly.
    options.trim = [&trims] { ++trims; };
    boost::asio::co_spawn(io,
                          trim_memory_after_crowds(
                              [&] {
                                  ++looks;
                                  return open.load();
                              },
                              options),
                          boost::asio::detached);
    // Bounded: each run_for returns after at most 5 ms.
    for (int i = 0; i < 400 && looks < 3; ++i) {
        io.run_for(5ms);
    }
    EXPECT_EQ(trims, 0);
    open = 0;
    for (int i = 0; i < 400 && trims == 0; ++i) {
        io.run_for(5ms);
    }
    // At a 1 ms interval several looks may follow the trim within the same run_for; they must not
    // trim again, as the mark has moved to 0.
    EXPECT_EQ(trims, 1);
    // The real trim, once: it gives back what it can and nothing breaks.
    MemoryTrimOptions real;
    // Only the interval is set, so trim and least_fall keep their defaults.
    real.interval = 1ms;
    std::atomic<int> real_looks{0};
    std::atomic<std::size_t> real_open{1000};
    boost::asio::io_context other;
    boost::asio::co_spawn(other,
                          trim_memory_after_crowds(
                              [&] {
                                  ++real_looks;
                                  // Looks 1 to 3 report 1000 and later ones 0. Look 4 sees the
                                  // drop and look 5 is the first that can find it settled, so
                                  // reaching 8 shows the task goes on looking afterwards.
                                  return real_looks > 3 ? std::size_t{0} : real_open.load();
                              },
                              real),
                          boost::asio::detached);
    for (int i = 0; i < 400 && real_looks < 8; ++i) {
        other.run_for(5ms);
    }
    EXPECT_GE(real_looks, 8);
}

}  // namespace
}  // namespace live
