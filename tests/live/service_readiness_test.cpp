// Readiness from what the feed reports, on a clock the test moves.
#include "readiness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "fake_clock.hpp"

namespace live {
namespace {

using namespace std::chrono_literals;

// The clock is declared before the readiness object because members are initialized in that order
// and the second takes its time function from the first. The cases below count on the limit of 15
// seconds.
struct Fixture {
    test::FakeClock clock;
    Readiness readiness{ReadinessOptions{15s, clock.function()}};

    // Connected, with a whole state just received.
    void fed() {
        // Each of the three reports is needed: the connection, the message whose age is measured,
        // and the outcome of applying it. The time does not move between them, so the age starts
        // at zero.
        readiness.upstream_connected();
        readiness.message_received();
        readiness.message_applied(true, true);
    }
};

// The order the rows pin down is state, upstream, age of the last message, stopping. When several
// checks fail, only the first one's reason is given.
TEST(Readiness, TheFirstFailingCheckInOrderGivesTheReason) {
    // Each case is a script run on a fresh fixture. An empty reason means ready.
    struct Row {
        const char* name;
        std::function<void(Fixture&)> happen;
        std::optional<std::string> reason;
    };
    const Row rows[] = {
        {"nothing yet", [](Fixture&) {}, "no state yet"},
        {"connected, no message yet", [](Fixture& f) { f.readiness.upstream_connected(); },
         "no state yet"},
        {"connected, updates but no whole state",
         [](Fixture& f) {
             f.readiness.upstream_connected();
             f.readiness.message_received();
             // An update that applies cleanly does not make a state by itself: the first flag is
             // false, so there is still nothing whole to serve.
             f.readiness.message_applied(false, true);
         },
         "no state yet"},
        {"a whole state that could not be applied",
         [](Fixture& f) {
             f.readiness.upstream_connected();
             f.readiness.message_received();
             f.readiness.message_applied(true, false);
         },
         "no state yet"},
        {"fed", [](Fixture& f) { f.fed(); }, std::nullopt},
        {"fed, then an update",
         [](Fixture& f) {
             f.fed();
             f.readiness.message_received();
             f.readiness.message_applied(false, true);
         },
         std::nullopt},
        {"fed, then an update that broke the state",
         [](Fixture& f) {
             f.fed();
             // An update that fails to apply discards the state that was loaded. A later good
             // update would not be enough; the next row mends it with a whole state.
             f.readiness.message_applied(false, false);
         },
         "no state yet"},
        {"broken, then mended by a whole state",
         [](Fixture& f) {
             f.fed();
             f.readiness.message_applied(false, false);
             f.readiness.message_applied(true, true);
         },
         std::nullopt},
        {"a state but never connected",
         [](Fixture& f) {
             f.readiness.message_received();
             f.readiness.message_applied(true, true);
         },
         "upstream disconnected"},
        {"fed, then the upstream went",
         [](Fixture& f) {
             f.fed();
             f.readiness.upstream_disconnected();
         },
         "upstream disconnected"},
        {"upstream gone and stale: disconnected comes first",
         [](Fixture& f) {
             f.fed();
             f.readiness.upstream_disconnected();
             // At 60 seconds the age check would fail as well, so this row shows which of the two
             // is asked first.
             f.clock.advance(60s);
         },
         "upstream disconnected"},
        {"upstream back",
         [](Fixture& f) {
             f.fed();
             f.readiness.upstream_disconnected();
             f.readiness.upstream_connected();
         },
         std::nullopt},
        {"last message just under the limit",
         [](Fixture& f) {
             f.fed();
             // The limit itself already counts as too old: one nanosecond less is ready, exactly
             // 15 seconds, in the next row, is not.
             f.clock.advance(15s - 1ns);
         },
         std::nullopt},
        {"last message at the limit",
         [](Fixture& f) {
             f.fed();
             f.clock.advance(15s);
         },
         "last message 15 s ago"},
        {"last message long ago, seconds rounded down",
         [](Fixture& f) {
             f.fed();
             // 42.999 seconds are reported as 42, so the age is cut to whole seconds and not
             // rounded to the nearest.
             f.clock.advance(42s + 999ms);
         },
         "last message 42 s ago"},
        {"a fresh message after a silence",
         [](Fixture& f) {
             f.fed();
             f.clock.advance(40s);
             // The new message starts the age again: the check sees 2 seconds, not 42. A plain
             // update is enough, as the whole state from before the silence is still held.
             f.readiness.message_received();
             f.readiness.message_applied(false, true);
             f.clock.advance(2s);
         },
         std::nullopt},
        {"stopping",
         [](Fixture& f) {
             f.fed();
             f.readiness.stopping();
         },
         "stopping"},
        {"stopping drops the upstream: still stopping",
         [](Fixture& f) {
             f.fed();
             f.readiness.stopping();
             // A disconnect reported after the stop does not change the reason, so a shutdown that
             // closes the upstream itself is not shown as an upstream failure.
             f.readiness.upstream_disconnected();
         },
         "stopping"},
        {"stopping and stale: stale comes first",
         [](Fixture& f) {
             f.fed();
             f.readiness.stopping();
             // Age is still checked while stopping, and it comes before the stopping check.
             f.clock.advance(20s);
         },
         "last message 20 s ago"},
        {"upstream already down when the stop came",
         [](Fixture& f) {
             f.fed();
             f.readiness.upstream_disconnected();
             f.readiness.stopping();
             // The connection's status is held as it was when the stop came, in this direction
             // too: connecting afterwards does not clear the disconnected reason.
             f.readiness.upstream_connected();
         },
         "upstream disconnected"},
        {"stopping before any state", [](Fixture& f) { f.readiness.stopping(); }, "no state yet"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new clock and readiness for each row, so no state or elapsed time carries over.
        Fixture f;
        row.happen(f);
        EXPECT_EQ(f.readiness.not_ready(), row.reason);
    }
}

// Repeats the edge of the limit with one second and with a whole day, so a built-in 15 seconds
// would fail both pairs.
TEST(Readiness, TheLimitIsTheOneConfigured) {
    struct Row {
        std::chrono::steady_clock::duration max_age;
        std::chrono::steady_clock::duration silence;
        std::optional<std::string> reason;
    };
    const Row rows[] = {
        {1s, 999ms, std::nullopt},
        {1s, 1s, "last message 1 s ago"},
        {86400s, 86399s, std::nullopt},
        {86400s, 86400s, "last message 86400 s ago"},
    };
    for (const Row& row : rows) {
        const test::FakeClock clock;
        Readiness readiness(ReadinessOptions{row.max_age, clock.function()});
        readiness.upstream_connected();
        readiness.message_received();
        readiness.message_applied(true, true);
        // The clock moves only after the message, so the message's age is exactly the row's
        // silence.
        clock.advance(row.silence);
        EXPECT_EQ(readiness.not_ready(), row.reason);
    }
}

// Built without options, so real time passes between the message and the check. The test holds as
// long as the default limit is longer than these few calls take.
TEST(Readiness, TheSteadyClockWhenNoneIsGiven) {
    Readiness readiness;
    readiness.upstream_connected();
    readiness.message_received();
    readiness.message_applied(true, true);
    EXPECT_EQ(readiness.not_ready(), std::nullopt);
}

}  // namespace
}  // namespace live
