/*
 * Checks how the number of usable cores is worked out, from the text of a cgroup CPU limit and the
 * cgroup path of a process, both given as fixed strings, and then on the running machine.
 */
#include "available_cores.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace live {
namespace {

TEST(AvailableCoresTest, ACgroupQuotaIsRoundedUpToWholeCores) {
    struct Case {
        std::string cpu_max;
        std::optional<unsigned> cores;
    };
    // A quota of 150000 per 100000 is 1.5 cores and gives 2; no limit, unreadable text or a zero
    // on either side gives no count.
    const std::vector<Case> cases = {
        {"max 100000\n", std::nullopt}, {"100000 100000\n", 1u},    {"150000 100000\n", 2u},
        {"50000 100000\n", 1u},         {"400000 100000", 4u},      {"", std::nullopt},
        {"garbage", std::nullopt},      {"0 100000", std::nullopt}, {"100000 0", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quota_cores(c.cpu_max), c.cores) << c.cpu_max;
    }
    // Quota and period also come as two separate texts; 250000 over 100000 is 2.5 and gives 3.
    EXPECT_EQ(quota_cores("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(quota_cores("250000\n", "100000\n"), 3u);
}

TEST(AvailableCoresTest, ProcSelfCgroupGivesThePathOfEachHierarchy) {
    const std::string hybrid =
        "12:cpuset:/\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/x\n0::/user.slice\n";
    EXPECT_EQ(cgroup_path(hybrid, ""), "/user.slice");
    // The cpuset line comes first, so matching by prefix would give "/" here.
    EXPECT_EQ(cgroup_path(hybrid, "cpu"), "/docker/abc");
    EXPECT_EQ(cgroup_path(hybrid, "cpuacct"), "/docker/abc");
    EXPECT_EQ(cgroup_path(hybrid, "memory"), std::nullopt);
    EXPECT_EQ(cgroup_path("0::/system.slice/live.service", ""), "/system.slice/live.service");
    EXPECT_EQ(cgroup_path("4:cpu:/a\n", ""), std::nullopt);
    EXPECT_EQ(cgroup_path("", "cpu"), std::nullopt);
}

TEST(AvailableCoresTest, AtLeastOneAndNoMoreThanTheMachineHas) {
    const unsigned cores = available_cores();
    EXPECT_GE(cores, 1u);
    // hardware_concurrency() may return 0, hence the floor of 1.
    EXPECT_LE(cores, std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace live
