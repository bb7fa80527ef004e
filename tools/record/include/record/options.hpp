// The recorder's command line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace record {

struct Options {
    // The recording's path; "-" for standard output.
    std::string out = "-";
    // Replace an existing file at `out` instead of refusing to start.
    bool force = false;
    // Stop after this long; unset: until SIGINT or SIGTERM.
    std::optional<std::chrono::milliseconds> duration;
    // The pause before every connection attempt, the relay's by default.
    std::chrono::milliseconds pause{3000};
};

struct ShowHelp {};

// Why the arguments cannot be used, for "record: <reason>" and the usage.
struct BadArguments {
    std::string reason;
};

using Parsed = std::variant<Options, ShowHelp, BadArguments>;

[[nodiscard]] Parsed parse_options(const std::vector<std::string>& args);

// The --help text.
extern const std::string_view usage;

// "250ms", "90s" or "90", "5m", "2h": a whole number and a unit; nothing for
// anything else.
[[nodiscard]] std::optional<std::chrono::milliseconds> parse_duration(std::string_view text);

}  // namespace record
