/*
 * Starts a server with its own environment and log, and measures it from outside through /proc.
 * cpu_ns() and rss_kib() both walk the process tree below the child at the moment of the call and
 * add up the figures of what they find, so a server with worker processes is counted whole. The
 * other two functions concern the machine: the open files limit and the load.
 */
#include "process.hpp"

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support/proc_stats.hpp"

namespace fanout {

std::unique_ptr<Child> start_server(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& environment,
                                    const std::string& log_path) {
    Child::Launch launch;
    launch.argv = argv;
    launch.environment = live::test::Environment::inherited();
    // The given variables go on top of the inherited ones, so they are set second.
    for (const auto& [name, value] : environment) {
        launch.environment.set(name, value);
    }
    launch.out_file = log_path;
    launch.stop_grace = std::chrono::seconds(2);
    return std::make_unique<Child>(launch);
}

namespace {

// The process and every process below it, from the parent ids in /proc.
std::vector<pid_t> process_tree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    // With ec, a /proc that cannot be opened gives an empty range instead of an exception, and the
    // result is then the root alone.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream file(entry.path() / "stat");
        std::string line;
        std::getline(file, line);
        // The fields after the command, which is in parentheses and may hold
        // spaces: state, then the parent's id.
        const std::size_t close = line.rfind(')');
        // A process may end between the listing and the read. Its line is then empty, has no
        // parenthesis and is passed over.
        if (close == std::string::npos) {
            continue;
        }
        // For "12 (a) b) S 7 ..." the last parenthesis is the one before S, so the state is S and
        // the parent 7.
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent) {
            children.emplace(parent, static_cast<pid_t>(std::stol(name)));
        }
    }
    std::vector<pid_t> tree{root};
    // The list grows while it is walked, which is why it is indexed: push_back may move the
    // elements and would invalidate an iterator. With 11 and 12 below 10, and 13 below 11, it
    // becomes 10, 11, 12, 13.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto [first, last] = children.equal_range(tree[i]);
        for (auto it = first; it != last; ++it) {
            tree.push_back(it->second);
        }
    }
    return tree;
}

}  // namespace

std::int64_t cpu_ns(const Child& child) {
    std::int64_t total = 0;
    for (const pid_t pid : process_tree(child.pid())) {
        total += live::test::cpu_time_ns(pid);
    }
    return total;
}

std::int64_t rss_kib(const Child& child) {
    std::size_t total = 0;
    for (const pid_t pid : process_tree(child.pid())) {
        total += live::test::resident_bytes(pid);
    }
    // The bytes are summed first, so rounding down happens once and not per process.
    return static_cast<std::int64_t>(total / 1024);
}

std::uint64_t raise_open_files_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Read back after the attempt, so the caller gets the limit in force even if the raise was
    // refused.
    return limit.rlim_cur;
}

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace fanout
