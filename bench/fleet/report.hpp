// The benchmark's text report of one run.
#pragma once

#include <string>

#include "fleet_run.hpp"
#include "options.hpp"

namespace fleetbench {

// What the run was (command, relay version, cores, load) and what it
// measured, as printed.
[[nodiscard]] std::string report(const Options& options, const RunResult& run,
                                 const std::string& relay_version, const std::string& placement);

// The follower's p99 may exceed the holder's by this much.
inline constexpr double follower_p99_allowance_ms = 5.0;

}  // namespace fleetbench
