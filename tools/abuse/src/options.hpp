// The abuse run's settings, from the command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace abuse {

struct Options {
    std::string attack;  // one of attack_names()
    std::string live;    // path of the relay executable
    std::string label;   // names the build in the report ("old", "new")
    std::vector<std::pair<std::string, std::string>> environment;  // added to the relay's
    std::optional<std::size_t> nofile;  // the relay's descriptor limit (soft and hard)
    std::chrono::seconds seconds{10};   // the attack stops after this long at the latest
    std::optional<std::size_t> count;   // connections, clients or requests (per attack)
    std::size_t sources = 1;            // loopback addresses the attacker spreads over
    int receive_buffer = 4096;          // SO_RCVBUF of the clients that never read
    std::chrono::seconds settle{3};     // wait after the attack before the last figures
    double speed = 10.0;                // replay speed of the feed
    std::size_t memory_ceiling = 2048;  // MB of the relay's resident memory; past it, no more load
    std::string log;                    // LIVE_LOG of the relay ("" for none)
    std::string log_file = "abuse-live.log";
};

// Reads the arguments; nothing, after a message on standard error, for a
// bad one or --help.
[[nodiscard]] std::optional<Options> parse_options(const std::vector<std::string>& args);

}  // namespace abuse
