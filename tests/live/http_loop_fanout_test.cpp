/*
 * Checks how a fan-out hands out turns to parked streams, on a notification or after a quiet
 * interval, and how a stream drops out. Each test parks probes, then drives the event loop by hand
 * on the test thread and counts turns after each run. A probe answers from inside its turn by
 * reporting a write, unparking itself or throwing. Three tests set the interval to an hour so that
 * only notifications count; the timer test sends none.
 */
#include "http/delivery/loop_fanout.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace live::http {
namespace {

using namespace std::chrono_literals;

// A parked stream that counts its turns and writes (or not) as told.
class Probe final : public LoopFanout::Parked {
  public:
    Probe(LoopFanout& fanout, bool writes) : fanout_(fanout), writes_(writes) {}
    ~Probe() = default;

    // The turn is counted before anything else, so one that throws still shows in turns. The flags
    // rank fail, leave, writes_; a probe with none of them set returns without telling the fan-out
    // anything.
    void ready() override {
        ++turns;
        if (fail) {
            throw std::runtime_error("no memory, say");
        }
        if (leave) {
            LoopFanout::unpark(*this);
        } else if (writes_) {
            fanout_.written(*this);
        }
    }
    void failed(std::exception_ptr failure) noexcept override { failures.push_back(failure); }

    int turns = 0;
    bool leave = false;
    bool fail = false;
    std::vector<std::exception_ptr> failures;

  private:
    // A plain reference, so the fan-out has to outlive the probe; the tests declare it first for
    // that reason.
    LoopFanout& fanout_;
    bool writes_;
};

TEST(LoopFanoutTest, NotificationsBeforeTheLoopRunsGiveEachParkedStreamOneTurn) {
    boost::asio::io_context loop;
    auto fanout = std::make_shared<LoopFanout>(loop.get_executor(), 1h);
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < 3; ++i) {
        // Probes 0 and 2 report a write and probe 1 does not, so both kinds must stay parked for
        // the second round.
        probes.push_back(std::make_unique<Probe>(*fanout, i % 2 == 0));
        fanout->park(*probes.back(), LoopFanout::Clock::now());
    }
    std::thread other([&] {
        for (int i = 0; i < 100; ++i) {
            fanout->notify();
        }
    });
    other.join();
    // With the other thread's 100 calls this makes 101 notifications before the loop first runs,
    // yet each probe may get one turn only.
    fanout->notify();
    loop.poll();
    for (const auto& probe : probes) {
        EXPECT_EQ(probe->turns, 1);
    }
    // Still parked: the next notification reaches all of them again.
    fanout->notify();
    // The loop is not restarted between polls. Asio stops a context that runs out of work, so this
    // poll depends on work still pending after the first.
    loop.poll();
    for (const auto& probe : probes) {
        EXPECT_EQ(probe->turns, 2);
    }
}

TEST(LoopFanoutTest, AStreamThatLeavesOrIsDestroyedGetsNoMoreTurns) {
    boost::asio::io_context loop;
    auto fanout = std::make_shared<LoopFanout>(loop.get_executor(), 1h);
    Probe leaving(*fanout, true);
    Probe staying(*fanout, true);
    auto destroyed = std::make_unique<Probe>(*fanout, true);
    fanout->park(leaving, LoopFanout::Clock::now());
    fanout->park(staying, LoopFanout::Clock::now());
    fanout->park(*destroyed, LoopFanout::Clock::now());
    leaving.leave = true;
    // Destroyed while parked and without an unpark() call, before the notification that would have
    // reached it.
    destroyed.reset();
    fanout->notify();
    loop.poll();
    fanout->notify();
    loop.poll();
    EXPECT_EQ(leaving.turns, 1);
    EXPECT_EQ(staying.turns, 2);
}

TEST(LoopFanoutTest, OnlyStreamsQuietForTheIntervalGetATurnFromTheTimer) {
    boost::asio::io_context loop;
    constexpr auto interval = 500ms;
    auto fanout = std::make_shared<LoopFanout>(loop.get_executor(), interval);
    Probe quiet(*fanout, false);
    Probe recent(*fanout, false);
    const auto now = LoopFanout::Clock::now();
    fanout->park(quiet, now - interval);  // due at once
    fanout->park(recent, now);            // due after an interval
    loop.run_for(interval / 5);
    EXPECT_EQ(quiet.turns, 1);
    EXPECT_EQ(recent.turns, 0);
    // Having had nothing to write, the quiet one waits a whole interval again
    // rather than spinning.
    loop.run_for(interval / 4);  // half the interval since its turn
    EXPECT_EQ(quiet.turns, 1);
    EXPECT_EQ(recent.turns, 0);
    // About 725 ms have now been run. The second turn of quiet fell due near 500 ms and its third
    // would near 1000 ms, so exactly one more is expected; recent had its first near 500 ms.
    loop.run_for(interval);
    EXPECT_EQ(quiet.turns, 2);
    EXPECT_EQ(recent.turns, 1);
}

// A stream whose turn throws leaves the fan-out with its failure; every
// other stream goes on getting its turns.
TEST(LoopFanoutTest, AStreamWhoseTurnThrowsLeavesWithItsFailureAndTheOthersGoOn) {
    boost::asio::io_context loop;
    auto fanout = std::make_shared<LoopFanout>(loop.get_executor(), 1h);
    Probe before(*fanout, true);
    Probe failing(*fanout, true);
    Probe after(*fanout, true);
    // The failing probe is parked between the other two, so there is a neighbour on either side of
    // the throw.
    for (Probe* probe : {&before, &failing, &after}) {
        fanout->park(*probe, LoopFanout::Clock::now());
    }
    failing.fail = true;
    fanout->notify();
    loop.poll();
    EXPECT_FALSE(failing.parked());
    // Must be an ASSERT: front() on an empty vector is undefined.
    ASSERT_EQ(failing.failures.size(), 1u);
    EXPECT_THROW(std::rethrow_exception(failing.failures.front()), std::runtime_error);
    fanout->notify();
    loop.poll();
    EXPECT_EQ(before.turns, 2);
    EXPECT_EQ(failing.turns, 1);
    EXPECT_EQ(after.turns, 2);
}

}  // namespace
}  // namespace live::http
