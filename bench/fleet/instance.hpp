// One relay instance of the fleet as a child process, and what its log and
// its routes tell about it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support/process.hpp"

namespace fleetbench {

class Instance {
  public:
    // Starts program with the current environment plus `environment`, on a
    // free loopback port (LIVE_ADDRESS), its output going to log_path; it is
    // stopped with SIGTERM (SIGKILL after 2 s) when this goes.
    Instance(const std::string& program, std::map<std::string, std::string> environment,
             std::string log_path);

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] const std::string& log() const noexcept { return log_; }
    [[nodiscard]] live::test::Child& child() noexcept { return *child_; }

    [[nodiscard]] bool accepting() const;
    // /api/drivers answers 200: the instance has a state with a driver list.
    [[nodiscard]] bool has_state() const;

  private:
    std::uint16_t port_;
    std::string log_;
    std::unique_ptr<live::test::Child> child_;
};

// The lines of a log at WARN or worse: the relay's WARN and ERROR, the NATS
// server's [WRN], [ERR] and [FTL]; and the relay's lease changes.
struct LogFindings {
    std::size_t warnings = 0;
    std::size_t errors = 0;
    std::vector<std::string> first_lines;  // the first few of those lines
    std::size_t lease_taken = 0;           // "this instance holds the upstream connection"
    std::size_t lease_lost = 0;            // "... holds the upstream connection no longer"
};

[[nodiscard]] LogFindings scan_log(const std::string& path);

}  // namespace fleetbench
