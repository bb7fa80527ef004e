// One run of the benchmark: the NATS server, the upstream, the holder and the
// follower, the clients on both, a measured window; everything it started is
// stopped before it returns, by process id, whatever happened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crowd.hpp"
#include "instance.hpp"
#include "options.hpp"

namespace fleetbench {

struct InstanceResult {
    std::string role;  // "holder", "follower"
    GroupResult clients;
    double cpu_s = 0;  // the process's CPU time in the window
    LogFindings log;
    std::string log_path;
};

struct RunResult {
    std::vector<InstanceResult> instances;  // the holder first
    double nats_cpu_s = 0;
    double driver_cpu_s = 0;  // this program, the upstream's thread included
    double window_s = 0;
    // How busy the CPUs of the run were in the window, 0 to 1, whoever ran
    // on them.
    double cpus_busy = 0;
    std::uint64_t window_frames = 0;
    std::size_t upstream_subscriptions = 0;
    std::uint64_t mismatched_ids = 0;
    std::size_t state_bytes = 0;
    LogFindings nats_log;
    std::string nats_log_path;
    std::string load_before;
    std::string load_after;
    std::vector<std::string> notes;  // what went wrong
};

[[nodiscard]] RunResult run_fleet(const Options& options);

}  // namespace fleetbench
