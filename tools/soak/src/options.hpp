// The soak run's settings, from the command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace soak {

struct Options {
    std::size_t clients = 1000;              // event streams kept open at once
    std::size_t steady = 8;                  // of them, streams that stay for the whole run
    std::chrono::seconds duration{30 * 60};  // how long the crowd runs
    std::chrono::seconds report_every{30};   // a report line this often
    std::chrono::seconds shortest_life{5};   // a leaving client stays at least this long
    std::chrono::seconds longest_life{120};  // and at most this long
    double gzip_share = 0.5;                 // of the clients ask for gzip
    double speed = 10.0;                     // replay speed of the session
    std::uint64_t seed = 7;                  // of the generated session and of the crowd
    std::chrono::seconds session{180};       // length of the generated session
    std::string live;                        // path of the relay executable
    std::string log;                         // LIVE_LOG of the relay ("" for none)
};

// Reads the arguments; nothing, after a message on standard error, for a
// bad one or --help.
[[nodiscard]] std::optional<Options> parse_options(const std::vector<std::string>& args);

}  // namespace soak
