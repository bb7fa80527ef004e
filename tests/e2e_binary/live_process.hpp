// The live executable as a child process: started from a controlled
// environment in a directory of its own, found by the port it listens on, and
// killed when the test lets go of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "test_support/loopback_socket.hpp"
#include "test_support/process.hpp"
#include "test_support/timestamp.hpp"

namespace e2e {

using namespace std::chrono_literals;
using live::test::Child;
using live::test::Environment;
using live::test::Finished;
using live::test::free_loopback_port;
using live::test::is_timestamp;
using live::test::read_file;
using live::test::run_program;
using live::test::TempDir;
using live::test::write_file;

// Upper bound of every wait for the service; a passing test never waits it out.
inline constexpr std::chrono::milliseconds patience = 15s;

// An upstream address where nothing listens: the feed client's attempts fail
// at once, and no request leaves loopback.
inline constexpr std::string_view unreachable_upstream = "ws://127.0.0.1:1/signalr/connect";

// The environment of a service that starts: a loopback address on a free port,
// one allowed origin, an upstream that is down, no colours, and the
// sanitizers' settings of this process. Tests change what they look at.
Environment service_environment();

class LiveProcess {
  public:
    // Starts live with exactly this environment, in working_directory (a
    // fresh directory holding an empty .env when none is given, so that no
    // .env of a parent directory applies).
    // Standard output goes to out_file when one is given (a pipe, say).
    explicit LiveProcess(const Environment& environment,
                         std::optional<std::filesystem::path> working_directory = std::nullopt,
                         std::filesystem::path out_file = {});

    // Waits until the process listens and answers "/api/health"; false when it
    // ended, or did not get there within patience.
    [[nodiscard]] bool wait_serving();
    // The same for a process told its port (one with a second listener,
    // which makes its port ambiguous).
    [[nodiscard]] bool wait_serving_on(std::uint16_t port) {
        port_ = port;
        return wait_serving();
    }
    // Waits for the process to end; its exit status, or nothing after patience.
    std::optional<int> wait_exit() { return child_->wait_exit(patience); }

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] pid_t pid() const noexcept { return child_->pid(); }
    [[nodiscard]] std::string log() const { return child_->out(); }
    [[nodiscard]] std::string errors() const { return child_->err(); }
    // Waits until the log holds text; false after patience.
    [[nodiscard]] bool wait_for_log(const std::string& text) const;

  private:
    std::unique_ptr<TempDir> files_;
    std::unique_ptr<Child> child_;
    std::uint16_t port_ = 0;
};

// Runs live to its end (for start-up failures), in a fresh directory that
// holds an empty .env.
Finished run_live(const Environment& environment);

}  // namespace e2e
