// A server under test as a child process, what /proc tells about it, and the
// machine's limits and load.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support/process.hpp"

namespace fanout {

using live::test::Child;

// Starts argv[0] (a path) with the current environment plus the given
// variables, its standard output and error going to log_path. The child is
// ended with SIGTERM, then SIGKILL after 2 s, when it goes.
[[nodiscard]] std::unique_ptr<Child> start_server(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
    const std::string& log_path);

// CPU time of every thread of the child and of its descendants (nginx's
// workers), in nanoseconds.
[[nodiscard]] std::int64_t cpu_ns(const Child& child);
// Resident set size of the child and its descendants in KiB (pages shared
// between them, such as nginx's shared memory zone, counted in each).
[[nodiscard]] std::int64_t rss_kib(const Child& child);

// Raises the soft limit of open files to the hard limit; gives the new soft
// limit. Children inherit it.
std::uint64_t raise_open_files_limit();

// /proc/loadavg's first three figures.
std::string load_average();

}  // namespace fanout
