// A server under test as a child process, and what /proc tells about it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace fanout {

class Child {
  public:
    // Starts program with the current environment plus the given variables,
    // its standard output and error going to log_path.
    Child(const std::string& program, const std::map<std::string, std::string>& environment,
          const std::string& log_path);
    // Ends the process (SIGTERM, then SIGKILL after 2 s) and reaps it.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    [[nodiscard]] bool running();

    // CPU time of every thread of the process, in nanoseconds (from the
    // scheduler's per-thread run time, or user plus system ticks where that is
    // missing).
    [[nodiscard]] std::int64_t cpu_ns() const;
    // Resident set size in KiB (VmRSS).
    [[nodiscard]] std::int64_t rss_kib() const;

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Raises the soft limit of open files to the hard limit; gives the new soft
// limit. Children inherit it.
std::uint64_t raise_open_files_limit();

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// /proc/loadavg's first three figures.
std::string load_average();

}  // namespace fanout
