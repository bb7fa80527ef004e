// The fleet's lease over a bucket that a test plays: who holds it when the
// bucket answers, refuses, or falls silent, and when the holder lets go.
#include "fleet/lease.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace live::fleet {
namespace {

using Clock = Lease::Clock;
using std::chrono::milliseconds;

// One key with a revision; `reachable` false: every call goes unanswered.
class FakeBucket final : public LeaseStore {
  public:
    Revision create(const std::string& holder) override {
        calls.push_back("create " + holder);
        if (!reachable) {
            return result::fail(Refusal::unavailable);
        }
        if (value) {
            return result::fail(Refusal::taken);
        }
        value = holder;
        return ++revision;
    }
    Revision update(const std::string& holder, std::uint64_t at) override {
        calls.push_back("update " + holder);
        if (!reachable) {
            return result::fail(Refusal::unavailable);
        }
        if (!value || at != revision) {
            return result::fail(Refusal::taken);
        }
        value = holder;
        return ++revision;
    }
    void remove() override {
        calls.push_back("remove");
        value.reset();
        ++revision;
    }
    // The entry aged out.
    void age_out() {
        value.reset();
        ++revision;
    }

    bool reachable = true;
    std::optional<std::string> value;
    std::uint64_t revision = 0;
    std::vector<std::string> calls;
};

const LeaseTimes times{std::chrono::seconds(3), milliseconds(500), milliseconds(250),
                       std::chrono::seconds(1)};

TEST(LeaseTest, TakenWhenAbsentKeptByRenewingGivenUpAtOnce) {
    FakeBucket bucket;
    Lease a(bucket, "a", times);
    Lease b(bucket, "b", times);
    const Clock::time_point t0{};
    EXPECT_EQ(a.step(t0), Lease::Change::taken);
    EXPECT_EQ(b.step(t0), Lease::Change::none);
    EXPECT_FALSE(b.held());
    // Renewed every 500 ms, not in between.
    EXPECT_EQ(a.next_step(), t0 + milliseconds(500));
    for (int i = 1; i <= 10; ++i) {
        EXPECT_EQ(a.step(t0 + milliseconds(500 * i)), Lease::Change::none);
        EXPECT_EQ(b.step(t0 + milliseconds(500 * i)), Lease::Change::none);
    }
    EXPECT_TRUE(a.held());
    EXPECT_EQ(bucket.value, "a");
    a.release(t0 + milliseconds(5100));
    EXPECT_FALSE(a.held());
    EXPECT_EQ(bucket.calls.back(), "remove");
    EXPECT_EQ(b.step(t0 + milliseconds(5250)), Lease::Change::taken);
}

TEST(LeaseTest, AHolderCutOffLetsGoBeforeItsEntryCanHaveAgedOut) {
    FakeBucket bucket;
    Lease a(bucket, "a", times);
    const Clock::time_point t0{};
    ASSERT_EQ(a.step(t0), Lease::Change::taken);
    bucket.reachable = false;
    // The entry was last written at t0: it ages out at t0 + 3 s; the holder
    // counts it as held until t0 + 2 s only.
    EXPECT_EQ(a.step(t0 + milliseconds(500)), Lease::Change::none);
    EXPECT_EQ(a.step(t0 + milliseconds(1999)), Lease::Change::none);
    EXPECT_TRUE(a.held());
    EXPECT_EQ(a.step(t0 + milliseconds(2000)), Lease::Change::lost);
    // A release now deletes nothing: the entry may be another's by now.
    const std::size_t calls = bucket.calls.size();
    a.release(t0 + milliseconds(2001));
    EXPECT_EQ(bucket.calls.size(), calls);
}

TEST(LeaseTest, BackInTouchBeforeAnyoneElseWroteTheHolderTakesItBackAtOnce) {
    struct Row {
        const char* name;
        bool aged_out;
        bool taken_by_other;
        bool held_again;
    };
    const Row rows[] = {
        {"its entry still there", false, false, true},
        {"its entry aged out", true, false, true},
        {"another took it", true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeBucket bucket;
        Lease a(bucket, "a", times);
        const Clock::time_point t0{};
        ASSERT_EQ(a.step(t0), Lease::Change::taken);
        bucket.reachable = false;
        ASSERT_EQ(a.step(t0 + milliseconds(2000)), Lease::Change::lost);
        bucket.reachable = true;
        if (row.aged_out) {
            bucket.age_out();
        }
        if (row.taken_by_other) {
            Lease b(bucket, "b", times);
            ASSERT_EQ(b.step(t0 + milliseconds(3100)), Lease::Change::taken);
        }
        // The first try renews at its revision; once refused, it tries to
        // create the key as anyone does.
        a.step(t0 + milliseconds(3200));
        a.step(t0 + milliseconds(3450));
        EXPECT_EQ(a.held(), row.held_again);
        EXPECT_EQ(bucket.value, row.taken_by_other ? "b" : "a");
    }
}

TEST(LeaseTest, AHolderThatGivesUpForAWhileLetsAnotherTakeIt) {
    FakeBucket bucket;
    Lease a(bucket, "a", times);
    Lease b(bucket, "b", times);
    const Clock::time_point t0{};
    ASSERT_EQ(a.step(t0), Lease::Change::taken);
    // a cannot append to the stream: it stands back for a lease's time.
    a.release(t0 + milliseconds(100), std::chrono::seconds(3));
    EXPECT_EQ(a.step(t0 + milliseconds(200)), Lease::Change::none);
    EXPECT_FALSE(a.held());
    EXPECT_EQ(b.step(t0 + milliseconds(250)), Lease::Change::taken);
    EXPECT_EQ(a.step(t0 + milliseconds(3100)), Lease::Change::none);
    EXPECT_EQ(bucket.value, "b");
}

TEST(LeaseTest, AnAbandonedLeaseIsNotRenewed) {
    FakeBucket bucket;
    Lease a(bucket, "a", times);
    const Clock::time_point t0{};
    ASSERT_EQ(a.step(t0), Lease::Change::taken);
    // Another instance appended to the stream: this one is no holder.
    a.abandon();
    EXPECT_FALSE(a.held());
    a.step(t0 + milliseconds(500));
    EXPECT_EQ(bucket.calls.back(), "create a");
    EXPECT_FALSE(a.held());
}

}  // namespace
}  // namespace live::fleet
