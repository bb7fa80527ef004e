// What /proc tells about a process: its open descriptors, resident memory,
// CPU time and listening port. The overloads without a pid are about this
// process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace live::test {

// Entries of /proc/<pid>/fd: every descriptor the process holds open (for
// this process, without the one that lists them). 0 once it is gone.
[[nodiscard]] std::size_t open_descriptors(pid_t pid);
[[nodiscard]] std::size_t open_descriptors();

// What each of this process's descriptors is, one line each, for a failure
// message: its link target, and for a TCP socket its local and remote ports
// and state.
[[nodiscard]] std::string describe_descriptors();

// Resident set size (from statm); 0 once the process is gone.
[[nodiscard]] std::size_t resident_bytes(pid_t pid);
[[nodiscard]] std::size_t resident_bytes();

// CPU time of every thread of the process, in nanoseconds: the scheduler's
// per-thread run time, or user plus system ticks where that is missing.
[[nodiscard]] std::int64_t cpu_time_ns(pid_t pid);

// The TCP port on which the process listens, once it listens on exactly one;
// nothing when it listens on none (or several).
[[nodiscard]] std::optional<std::uint16_t> listening_port(pid_t pid);

}  // namespace live::test
