// A NATS server with JetStream for a test: Debian's nats-server on loopback,
// its store in a directory of its own, stopped by its process id when the
// test is done. Stopped and started again, it keeps its port and its store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "test_support/process.hpp"

namespace live::e2e {

class NatsServer {
  public:
    // Starts it; throws std::runtime_error when it does not come up.
    NatsServer();
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    // "nats://127.0.0.1:<port>"
    [[nodiscard]] std::string url() const;
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

    void stop();   // SIGTERM, and waits for it to end
    void start();  // on the same port, with the same store

  private:
    void launch(const std::string& port);

    test::TempDir directory_;
    std::unique_ptr<test::Child> child_;
    std::uint16_t port_ = 0;
};

}  // namespace live::e2e
