// The fleet benchmark's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace fleetbench {

struct Options {
    std::size_t clients = 1000;  // on each instance
    bool gzip = false;           // every client asks for gzip
    double rate = 20;            // upstream frames a second
    double seconds = 30;         // the measured window
    double warm_up = 2;          // frames played, seconds of them, before the window
    std::size_t batch = 200;     // connections opened but not yet streaming, at most
    std::uint64_t seed = 7;      // of the generated session
    std::string live;            // the relay executable
    std::string nats_server;     // Debian's nats-server
    std::string logs;            // where the servers' output goes
    std::string command_line;
};

// The options, or nothing after printing the usage or an error.
[[nodiscard]] std::optional<Options> parse_options(int argc, char** argv);

}  // namespace fleetbench
