/*
 * Turns the command line into an Options value, starting from the defaults and overwriting one
 * field per flag. Flags come in pairs with their value, and each value is parsed and range-checked
 * as it is read. The first problem is printed to stderr and ends the parsing with no result. What
 * concerns two flags at once is checked after the last one.
 */
#include "options.hpp"

#include <charconv>
#include <filesystem>
#include <iostream>
#include <string_view>

namespace soak {

namespace {

// The defaults named here are only text. Those in force come from a default Options and
// default_live(), so change both together.
constexpr std::string_view usage = R"(usage: soak [options]
  --clients N          event streams open at once (default 1000)
  --steady N           of them, streams that stay for the whole run (default 8)
  --duration D         how long the crowd runs: 90s, 3m, 1h (default 30m)
  --report-every D     a report line this often (default 30s)
  --life MIN:MAX       a leaving client stays between MIN and MAX (default 5s:120s)
  --gzip-share F       share of clients asking for gzip, 0 to 1 (default 0.5)
  --speed X            replay speed of the session (default 10)
  --seed N             seed of the session and of the crowd (default 7)
  --session D          length of the generated session (default 180s)
  --live PATH          the relay executable (default: next to this build's soak)
  --log DIRECTIVES     LIVE_LOG of the relay (default: none)
)";

// Reads one whole number and at most one unit; a bare number means seconds. "3m" gives 180 s,
// while "1h30m" is refused because "h30m" is no unit. A minus sign or a number too large for 64
// bits fails in from_chars.
std::optional<std::chrono::seconds> parse_duration(std::string_view text) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end == text.data()) {
        return std::nullopt;
    }
    const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
    if (unit.empty() || unit == "s") {
        return std::chrono::seconds(n);
    }
    if (unit == "m") {
        return std::chrono::minutes(n);
    }
    if (unit == "h") {
        return std::chrono::hours(n);
    }
    return std::nullopt;
}

// The whole text must be the number. For "10x" it returns false although out already holds 10, so
// a caller must not use out after a failure.
template <class T>
bool parse_number(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

// build/<preset>/tools/soak/soak -> build/<preset>/services/live/live
std::string default_live() {
    std::error_code ec;
    // With the error_code overload a failed lookup does not throw; the bare name is used instead.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "live";
    }
    return (self.parent_path().parent_path().parent_path() / "services" / "live" / "live").string();
}

}  // namespace

std::optional<Options> parse_options(const std::vector<std::string>& args) {
    Options options;
    options.live = default_live();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // Tested before the check for a value, because help takes none. It also returns no
        // options, so the program stops there.
        if (flag == "--help" || flag == "-h") {
            std::cerr << usage;
            return std::nullopt;
        }
        if (i + 1 >= args.size()) {
            std::cerr << "soak: " << flag << " needs a value\n" << usage;
            return std::nullopt;
        }
        // Takes the next argument whatever it looks like, even one that starts with dashes, and
        // steps past it.
        const std::string& value = args[++i];
        bool ok = true;
        if (flag == "--clients") {
            ok = parse_number(value, options.clients) && options.clients > 0 &&
                 options.clients <= 20000;
        } else if (flag == "--steady") {
            ok = parse_number(value, options.steady);
        } else if (flag == "--duration") {
            auto d = parse_duration(value);
            ok = d && d->count() > 0 && *d <= std::chrono::hours(24);
            // On a failed parse the old value stays, which only keeps the assignment valid: ok is
            // false by then and the options are dropped below.
            options.duration = d.value_or(options.duration);
        } else if (flag == "--report-every") {
            auto d = parse_duration(value);
            ok = d && d->count() > 0;
            options.report_every = d.value_or(options.report_every);
        } else if (flag == "--life") {
            const auto colon = value.find(':');
            // Without a colon, substr takes the whole text as low, and the empty high makes the
            // value fail. "5s:120s" gives 5 and 120.
            auto low = parse_duration(std::string_view(value).substr(0, colon));
            auto high = colon == std::string::npos
                            ? std::nullopt
                            : parse_duration(std::string_view(value).substr(colon + 1));
            // The crowd draws lives from a uniform distribution between the two, which requires
            // low not to exceed high. Equal bounds give every leaving client the same life.
            ok = low && high && *low <= *high && high->count() > 0;
            options.shortest_life = low.value_or(options.shortest_life);
            options.longest_life = high.value_or(options.longest_life);
        } else if (flag == "--gzip-share") {
            ok = parse_number(value, options.gzip_share) && options.gzip_share >= 0 &&
                 options.gzip_share <= 1;
        } else if (flag == "--speed") {
            ok = parse_number(value, options.speed) && options.speed > 0 && options.speed <= 100;
        } else if (flag == "--seed") {
            ok = parse_number(value, options.seed);
        } else if (flag == "--session") {
            auto d = parse_duration(value);
            ok = d && d->count() >= 10 && *d <= std::chrono::hours(1);
            options.session = d.value_or(options.session);
        } else if (flag == "--live") {
            options.live = value;
        } else if (flag == "--log") {
            options.log = value;
        } else {
            std::cerr << "soak: unknown option " << flag << "\n" << usage;
            return std::nullopt;
        }
        if (!ok) {
            std::cerr << "soak: bad value for " << flag << ": " << value << "\n";
            return std::nullopt;
        }
    }
    // Waits until all flags are read, as they may come in any order. Steady streams take the first
    // of the client slots, so there cannot be more of them than slots; equal numbers leave no
    // client that comes and goes.
    if (options.steady > options.clients) {
        std::cerr << "soak: --steady is larger than --clients\n";
        return std::nullopt;
    }
    return options;
}

}  // namespace soak
