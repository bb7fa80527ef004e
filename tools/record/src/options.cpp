/*
 * Turns the command line into the settings of a recording run. parse_options walks the arguments
 * once, left to right, and stops at the first problem or request for help; only a list read to its
 * end gives the options. Lengths of time go through parse_duration, which reports just valid or
 * not, so each flag decides for itself whether zero is acceptable and words its own message. A
 * repeated flag overwrites the earlier value.
 */
#include "record/options.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace record {

const std::string_view usage = R"(usage: record [--out FILE] [--force] [--duration D] [--pause D]

Records the upstream feed, frame by frame with its time offsets, to a
recording that 'replay serve --recording FILE' plays back.

  --out FILE     write the recording to FILE; '-' or none: standard output
  --force        replace FILE when it exists (without it, an existing FILE is
                 an error)
  --duration D   stop after D (250ms, 90s, 5m, 2h); default: until Ctrl-C or
                 SIGTERM
  --pause D      pause before every connection attempt (default 3s, as the
                 relay)
  --help         this text

The upstream is the relay's: WS_URL when it is set, otherwise the built-in
upstream after a negotiation, with SSL_CERT_FILE, SSL_CERT_DIR and the proxy
variables; a .env file fills in unset variables. Progress and the log
(LIVE_LOG, LIVE_LOG_FORMAT, NO_COLOR) go to standard error. Ctrl-C or
SIGTERM stops it with the file complete; a file that cannot be written ends
it with status 1.
)";

std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
    std::uint64_t n = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, n);
    // from_chars skips no spaces and takes no sign for an unsigned number, so " 5s", "-5s" and an
    // empty text end here, as does a number too large for 64 bits.
    if (ec != std::errc{} || stop == text.data()) {
        return std::nullopt;
    }
    // What follows the digits must be a unit as a whole: "90s" leaves "s", while "1.5s" leaves
    // ".5s" and is refused below.
    const std::string_view unit(stop, static_cast<std::size_t>(end - stop));
    // No unit allows more than a day's worth of anything.
    constexpr std::uint64_t most_ms = 24ULL * 3600 * 1000;
    std::uint64_t ms_per_unit = 0;
    if (unit == "ms") {
        ms_per_unit = 1;
    } else if (unit.empty() || unit == "s") {
        ms_per_unit = 1000;
    } else if (unit == "m") {
        ms_per_unit = 60 * 1000;
    } else if (unit == "h") {
        ms_per_unit = 3600 * 1000;
    } else {
        return std::nullopt;
    }
    // Dividing the limit instead of multiplying n keeps the check itself from overflowing. For
    // hours the quotient is 86400000 / 3600000 = 24, so "24h" passes and "25h" does not.
    if (n > most_ms / ms_per_unit) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(n * ms_per_unit));
}

Parsed parse_options(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--help" || flag == "-h") {
            return ShowHelp{};
        }
        if (flag == "--force") {
            options.force = true;
            continue;
        }
        if (flag != "--out" && flag != "--duration" && flag != "--pause") {
            return BadArguments{"unknown option " + flag};
        }
        if (i + 1 >= args.size()) {
            return BadArguments{flag + " needs a value"};
        }
        // Advancing i here keeps the loop from reading the value as a flag, even when it begins
        // with dashes.
        const std::string& value = args[++i];
        if (flag == "--out") {
            if (value.empty()) {
                return BadArguments{"--out needs a file name ('-' for standard output)"};
            }
            options.out = value;
            continue;
        }
        const auto duration = parse_duration(value);
        if (flag == "--duration") {
            // Zero is refused here but accepted for --pause, where it means no wait.
            if (!duration || duration->count() == 0) {
                return BadArguments{"--duration takes a length of time such as 90s or 5m, not '" +
                                    value + "'"};
            }
            options.duration = *duration;
        } else {
            if (!duration) {
                return BadArguments{"--pause takes a length of time such as 3s or 250ms, not '" +
                                    value + "'"};
            }
            options.pause = *duration;
        }
    }
    return options;
}

}  // namespace record
