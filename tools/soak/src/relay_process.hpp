// The relay executable as a child process: started with its environment,
// watched through /proc, and ended (SIGTERM, then SIGKILL) by its process id
// when this object goes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace soak {

class RelayProcess {
  public:
    // Starts `path` with exactly these "NAME=value" entries as its
    // environment, its standard output and error going to `log_file`.
    // Throws std::runtime_error when it cannot be started.
    RelayProcess(const std::string& path, const std::vector<std::string>& environment,
                 const std::string& log_file);
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // Still running (not exited, not reaped).
    [[nodiscard]] bool running();
    // Resident set size of the child, from /proc/<pid>/statm; 0 once it is gone.
    [[nodiscard]] std::size_t resident_bytes() const;
    // Entries of /proc/<pid>/fd; 0 once it is gone.
    [[nodiscard]] std::size_t open_descriptors() const;

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A loopback port that was free a moment ago.
[[nodiscard]] std::uint16_t free_loopback_port();

}  // namespace soak
