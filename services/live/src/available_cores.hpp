// How many cores the process may really use: the CPUs of its affinity mask,
// bounded by the CPU quota of its cgroup, if one is set.
#pragma once

#include <optional>
#include <string_view>

namespace live {

// The cores available to this process, at least one.
[[nodiscard]] unsigned available_cores();

// The cores a cgroup CPU quota allows, rounded up: from the text of cgroup
// v2's cpu.max ("max 100000", "150000 100000"). Nothing when there is no
// quota or the text does not read.
[[nodiscard]] std::optional<unsigned> quota_cores(std::string_view cpu_max);

// The same from cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us (a
// quota of -1: none).
[[nodiscard]] std::optional<unsigned> quota_cores(std::string_view cfs_quota_us,
                                                  std::string_view cfs_period_us);

// The cgroup path of this process from the text of /proc/self/cgroup: for
// an empty `controller` the unified hierarchy's ("0::/path"), otherwise the
// hierarchy that has that controller ("4:cpu,cpuacct:/path"). Nothing when
// there is none.
[[nodiscard]] std::optional<std::string_view> cgroup_path(std::string_view proc_self_cgroup,
                                                          std::string_view controller);

}  // namespace live
