/*
 * Works out how many cores the process may use: the smaller of its CPU affinity count and its
 * cgroup CPU quota, and at least 1. available_cores combines the two. For the quota, cgroup_path
 * finds the process's group in /proc/self/cgroup, the limit files of that group are read, and
 * quota_cores turns their text into a core count. A step that finds no usable limit yields
 * nullopt, and the next place is tried.
 */
#include "available_cores.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace live {

namespace {

// Accepts a whole decimal number with trailing blanks or newlines, as the kernel's files end in a
// newline. Empty text, leading blanks, trailing letters and values out of range give nullopt.
std::optional<std::int64_t> read_number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Rounds up, so a partial core counts as one: 150000 over 100000 gives 249999 / 100000 = 2. A
// quota of -1, the v1 way to say no limit, gives nullopt.
std::optional<unsigned> cores_of(std::int64_t quota, std::int64_t period) {
    if (quota <= 0 || period <= 0) {
        return std::nullopt;
    }
    return static_cast<unsigned>(std::max<std::int64_t>(1, (quota + period - 1) / period));
}

// A file that cannot be opened gives empty text, which the parsers here turn into nullopt, so
// callers need no separate check.
std::string file_text(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

unsigned affinity_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The 0 stands for the calling thread. If the call fails, hardware_concurrency is the
    // fallback; it may return 0, which available_cores raises to 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::thread::hardware_concurrency();
}

std::optional<unsigned> cgroup_quota_cores() {
    const std::string cgroups = file_text("/proc/self/cgroup");
    if (auto path = cgroup_path(cgroups, "")) {
        // The unified hierarchy, alone or beside the v1 ones.
        for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            if (auto cores = quota_cores(file_text(root + std::string(*path) + "/cpu.max"))) {
                return cores;
            }
        }
    }
    // Reached when the unified hierarchy gave no limit. The cpu controller may be mounted under
    // either folder name, so both are tried.
    if (auto path = cgroup_path(cgroups, "cpu")) {
        for (const char* root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
            const std::string folder = root + std::string(*path);
            if (auto cores = quota_cores(file_text(folder + "/cpu.cfs_quota_us"),
                                         file_text(folder + "/cpu.cfs_period_us"))) {
                return cores;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// Takes the one-line form with quota and period separated by a blank: "200000 100000" gives 2.
std::optional<unsigned> quota_cores(std::string_view cpu_max) {
    const std::size_t blank = cpu_max.find(' ');
    if (blank == std::string_view::npos) {
        return std::nullopt;
    }
    const auto quota = read_number(cpu_max.substr(0, blank));  // "max": none
    const auto period = read_number(cpu_max.substr(blank + 1));
    if (!quota || !period) {
        return std::nullopt;
    }
    return cores_of(*quota, *period);
}

std::optional<unsigned> quota_cores(std::string_view cfs_quota_us, std::string_view cfs_period_us) {
    const auto quota = read_number(cfs_quota_us);
    const auto period = read_number(cfs_period_us);
    if (!quota || !period) {
        return std::nullopt;
    }
    return cores_of(*quota, *period);
}

// The returned view points into proc_self_cgroup, so that text must outlive it.
std::optional<std::string_view> cgroup_path(std::string_view proc_self_cgroup,
                                            std::string_view controller) {
    while (!proc_self_cgroup.empty()) {
        const std::size_t end = proc_self_cgroup.find('\n');
        std::string_view line = proc_self_cgroup.substr(0, end);
        // The line is cut off before it is parsed, so each continue below moves on to the next
        // one.
        proc_self_cgroup.remove_prefix(end == std::string_view::npos ? proc_self_cgroup.size()
                                                                     : end + 1);
        // hierarchy-ID:controller-list:path
        const std::size_t first = line.find(':');
        // Without a first colon, first + 1 wraps to 0 and this search finds nothing either; the
        // check below then skips the line.
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos) {
            continue;
        }
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (controller.empty()) {
            // An empty controller asks for the unified entry, which has hierarchy 0 and an empty
            // controller list, as in "0::/a".
            if (line.substr(0, first) == "0" && controllers.empty()) {
                return path;
            }
            continue;
        }
        while (!controllers.empty()) {
            const std::size_t comma = controllers.find(',');
            // Whole names are compared, so "cpu" matches in "cpu,cpuacct" but not in "cpuset".
            if (controllers.substr(0, comma) == controller) {
                return path;
            }
            controllers.remove_prefix(comma == std::string_view::npos ? controllers.size()
                                                                      : comma + 1);
        }
    }
    return std::nullopt;
}

unsigned available_cores() {
    unsigned cores = affinity_cores();
    if (auto quota = cgroup_quota_cores()) {
        cores = std::min(cores, *quota);
    }
    return std::max(cores, 1u);
}

}  // namespace live
