// The relay under attack: the given executable started as a child process,
// fed by an in-process replay of a generated session that loops, serving on
// a free loopback port with its metrics listener on another. Destroying it
// stops the relay (SIGTERM, then SIGKILL) and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "replay/server.hpp"
#include "test_support/process.hpp"

namespace abuse {

struct RelaySettings {
    std::string live;
    std::vector<std::pair<std::string, std::string>> environment;  // after the tool's own
    std::optional<std::size_t> nofile;
    double speed = 10.0;
    std::string log;  // LIVE_LOG, "" for none
    std::filesystem::path log_file;
};

class Relay {
  public:
    // Throws std::runtime_error when the replay upstream or the relay cannot
    // be started.
    explicit Relay(const RelaySettings& settings);
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return child_.pid(); }
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] std::uint16_t metrics_port() const noexcept { return metrics_port_; }
    [[nodiscard]] bool running() { return child_.running(); }

    // Waits until the relay serves /api/drivers (it holds the upstream's
    // state), at most `limit` and while go_on() holds; false when it ended,
    // the limit passed or go_on() said stop.
    [[nodiscard]] bool wait_ready(std::chrono::seconds limit, const std::function<bool()>& go_on);

  private:
    static live::test::Child::Launch launch(const RelaySettings& settings,
                                            const replay::Server& upstream,
                                            const live::test::TempDir& directory,
                                            std::uint16_t port, std::uint16_t metrics_port);

    replay::Server upstream_;
    // The relay's working directory: no stray .env file fills in its settings.
    live::test::TempDir directory_;
    std::uint16_t port_;
    std::uint16_t metrics_port_;
    live::test::Child child_;
};

}  // namespace abuse
