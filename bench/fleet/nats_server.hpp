// The fleet's NATS server: Debian's nats-server with JetStream on loopback,
// on a free port that it writes to a ports file, its store in a directory of
// its own that goes with it. Stopped by its process id when this goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "test_support/process.hpp"

namespace fleetbench {

class NatsServer {
  public:
    // Throws std::runtime_error when it does not come up within 10 s.
    NatsServer(const std::string& program, const std::string& log_path);
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    [[nodiscard]] std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] live::test::Child& child() noexcept { return *child_; }

  private:
    live::test::TempDir directory_;
    std::unique_ptr<live::test::Child> child_;
    std::uint16_t port_ = 0;
};

}  // namespace fleetbench
