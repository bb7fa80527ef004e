/*
 * Launches a server as a child process and reads its CPU time and memory through the helpers in
 * test_support, along with this machine's file limit and load.
 */
#include "process.hpp"

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "test_support/proc_stats.hpp"

namespace fanout {

std::unique_ptr<Child> start_server(const std::string& program,
                                    const std::map<std::string, std::string>& environment,
                                    const std::string& log_path) {
    Child::Launch launch;
    launch.argv = {program};
    launch.environment = live::test::Environment::inherited();
    // Set after the inherited variables, so that the given ones win over those of the same name.
    for (const auto& [name, value] : environment) {
        launch.environment.set(name, value);
    }
    launch.out_file = log_path;
    launch.stop_grace = std::chrono::seconds(2);
    return std::make_unique<Child>(launch);
}

std::int64_t cpu_ns(const Child& child) {
    return live::test::cpu_time_ns(child.pid());
}

std::int64_t rss_kib(const Child& child) {
    return static_cast<std::int64_t>(live::test::resident_bytes(child.pid()) / 1024);
}

// The limit is read again after the change, so the result is what is in force even if raising it
// failed.
std::uint64_t raise_open_files_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace fanout
