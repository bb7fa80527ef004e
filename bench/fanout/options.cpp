/*
 * Turns the program's arguments into one Options value, starting from the defaults in its
 * declaration and overwriting fields flag by flag, left to right. Flags that stand alone are
 * tested before the code that takes the next argument as a value. Lists go through split, numbers
 * through number, and file paths through path_option, which maps a flag to the field it sets.
 * After the loop come the checks that involve several options, and then empty paths are filled in
 * from the program's own directory, PATH or fixed places. A bad argument prints one message with
 * the usage and yields an empty result.
 */
#include "options.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string_view>

namespace fanout {

namespace {

// Goes to standard output for --help and to standard error from fail. The defaults and limits
// quoted in it are plain text repeated from Options and parse_options, so a change there has to be
// made here as well.
constexpr const char* usage = R"(usage: fanout [options]

Plays a session to the relay ("live"), to the floor program and to nginx with
the nchan module at a fixed rate, with N event-stream clients each, and reports server CPU per delivered event,
delivery latency, events lost, memory per connection and bytes per event; then
a reconnect storm of gzip clients against a large state. On request, the
relay's topic selection, clients that resume, and an upstream reconnect.

  --clients LIST       client counts, comma-separated (default 100)
  --variants LIST      plain,gzip,h2 (default plain,gzip): HTTP/1.1 without and
                       with gzip; h2 is cleartext HTTP/2 with prior knowledge,
                       uncompressed, for live and live-metrics only (the floor
                       and nchan speak HTTP/1.1 alone: their h2 rows are skipped)
  --servers LIST       live,floor,nchan (default all three), or live-metrics:
                       the relay counting its metrics (METRICS_ADDRESS set),
                       or live-b: the build of --live-b;
                       nchan is skipped when nginx or its module is missing
  --no-streaming       leave out the streaming rows (for the phases below alone)
  --rate R             frames a second (default 20)
  --seconds S          measured window per run (default 20)
  --batch B            connections in progress at once while connecting (default 200)
  --storm N            gzip clients of the reconnect storm, 0 for none (default 1000)
  --storm-state KIB    size of the storm's state (default 500)
  --storm-feed         keep the feed running during the storm
  --topics LIST        topic selection, per N of --clients and variant: live
                       with the N clients on the whole feed, then spread over
                       K selections for each K of the list (1 to 4096; the
                       first selection is every topic but carDataZ and
                       positionZ); CPU per event and bytes per client-minute
  --resume-storm N     N gzip clients follow the feed, leave, and come back
                       all at once after --resume-gap seconds: with
                       LIVE_RESUME=on and their Last-Event-ID, then without
                       ids (each gets an "initial"); CPU and bytes of the return
  --resume-gap S       seconds the resume storm's clients stay away (default 5)
  --reconnect N        N clients (each variant) connected while the upstream
                       drops the relay, which reconnects to the same session:
                       with LIVE_RESUME=on (the new state as one update), then
                       without (a fresh "initial"); bytes per client
  --select TOPICS      the topics parameter of the resume storm's and the
                       reconnect's clients (default: the whole feed)
  --seed S             seed of the generated session (default 7)
  --session S          seconds of the generated session, played in a loop
                       (default 60)
  --recording FILE     play this recording instead of a generated session
  --live PATH          the relay executable (default: next to this build)
  --live-b PATH        another build of the relay (an older commit), measured
                       as server live-b beside live in the same run
  --floor PATH         the floor executable (default: next to this program)
  --nginx PATH         nginx (default: the first on PATH, else /usr/sbin/nginx)
  --nchan-module PATH  nchan for nginx (default
                       /usr/lib/nginx/modules/ngx_nchan_module.so)
  --logs DIR           the servers' output (default /tmp/fanout-<pid>)
  --plot TARGET        write the streaming rows as a data file and draw them
                       with gnuplot: TARGET is a directory (fanout.dat,
                       fanout.gp, fanout.png in it) or a .png file (its .dat
                       and .gp beside it)
  --gnuplot PATH       gnuplot (default: the first on PATH)
  --quick              50 clients, 3-second windows, a storm of 50: seconds in all
)";

// The message comes first and the whole usage after it. The usage is passed as an argument and not
// as the format, so a percent sign in it would be harmless.
bool fail(const std::string& message) {
    std::fprintf(stderr, "fanout: %s\n\n%s", message.c_str(), usage);
    return false;
}

// Empty items are dropped: "50,,100" gives 50 and 100, and "," gives an empty list, which
// parse_options has to check for where a list must not be empty.
std::vector<std::string> split(const std::string& text, char separator = ',') {
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, separator)) {
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

// The whole text has to be a number: "20x" fails because strtod stops at the x, while "1e3" is
// 1000. Empty text needs its own test, since strtod then stops at the terminator at once. The
// comparison with 0 turns away negative numbers and also NaN, which compares false. out is
// overwritten even when the result is false.
bool number(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && out >= 0;
}

// The options whose value is a file or folder, taken as it stands.
std::string Options::*path_option(std::string_view flag) {
    // Each entry pairs a flag with a pointer to the member it fills, so a new path option needs
    // one more line here and the array's size raised to match.
    static constexpr std::array<std::pair<std::string_view, std::string Options::*>, 9> paths{{
        {"--recording", &Options::recording},
        {"--live", &Options::live},
        {"--live-b", &Options::live_b},
        {"--floor", &Options::floor},
        {"--nginx", &Options::nginx},
        {"--nchan-module", &Options::nchan_module},
        {"--logs", &Options::logs},
        {"--plot", &Options::plot},
        {"--gnuplot", &Options::gnuplot},
    }};
    for (const auto& [name, member] : paths) {
        if (name == flag) {
            return member;
        }
    }
    // A null member pointer tests false, which lets parse_options use this lookup as the condition
    // of a branch and fall through to its error for other flags.
    return nullptr;
}

// Asks Linux for the running executable, so the result doesn't depend on the working directory or
// on how the program was called. If the link can't be read the path is empty, and the defaults
// built on it become relative to the working directory.
std::filesystem::path own_directory() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

// Directories are tried in PATH's order and the first with an executable entry of that name wins.
// An unset PATH is treated as an empty one and finds nothing.
std::optional<std::string> find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    for (const std::string& directory : split(path == nullptr ? "" : path, ':')) {
        std::string candidate = directory;
        candidate.append("/").append(program);
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// The inverse of variant_name, found by comparing against its results, so the spellings live in
// one place. A new enumerator must be added to this list as well, or the command line won't accept
// it.
std::optional<Variant> variant_of(std::string_view name) {
    for (const Variant variant : {Variant::plain, Variant::gzip, Variant::h2}) {
        if (name == variant_name(variant)) {
            return variant;
        }
    }
    return std::nullopt;
}

}  // namespace

// The enumerator's value is the index, which works while they count up from 0 without gaps. A
// value beyond the table gives "?" and not a read past its end.
const char* variant_name(Variant variant) noexcept {
    constexpr const char* names[] = {"plain", "gzip", "h2"};  // in the enum's order
    const auto index = static_cast<std::size_t>(variant);
    return index < std::size(names) ? names[index] : "?";
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    // Joined with single spaces and without quoting, the program's name included, before parsing
    // changes anything.
    for (int i = 0; i < argc; ++i) {
        options.command_line += (i == 0 ? "" : " ") + std::string(argv[i]);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Returns the same empty result as an error does. It acts as soon as it is reached, so a
        // mistake before it is reported first and one after it is never seen.
        if (flag == "--help" || flag == "-h") {
            std::fputs(usage, stdout);
            return std::nullopt;
        }
        // Sets fields on the spot, so position matters: "--quick --seconds 10" keeps the 50
        // clients but measures for 10 seconds, while "--seconds 10 --quick" measures for 3.
        if (flag == "--quick") {
            options.clients = {50};
            options.seconds = 3;
            options.storm_clients = 50;
            continue;
        }
        if (flag == "--storm-feed") {
            options.storm_feed = true;
            continue;
        }
        if (flag == "--no-streaming") {
            options.streaming = false;
            continue;
        }
        // From here on every flag takes the next argument, whatever it looks like: in "--rate
        // --quick" the second word is the value of --rate and is rejected as such. A flag without
        // a value must therefore be handled above this point.
        if (i + 1 >= argc) {
            fail("missing value after " + flag);
            return std::nullopt;
        }
        const std::string value = argv[++i];
        double n = 0;
        if (flag == "--clients") {
            // A list replaces the default and any earlier list; it doesn't add to them. Counts
            // below 1 are refused before the cast, so cutting off a fraction can't produce 0.
            options.clients.clear();
            for (const std::string& item : split(value)) {
                if (!number(item, n) || n < 1 || n > 100000) {
                    fail("bad client count: " + item);
                    return std::nullopt;
                }
                options.clients.push_back(static_cast<std::size_t>(n));
            }
        } else if (flag == "--variants") {
            options.variants.clear();
            for (const std::string& item : split(value)) {
                const auto variant = variant_of(item);
                if (!variant) {
                    fail("bad variant: " + item);
                    return std::nullopt;
                }
                options.variants.push_back(*variant);
            }
        } else if (flag == "--topics") {
            options.topic_sets.clear();
            for (const std::string& item : split(value)) {
                // The last test admits whole numbers alone: 2.5 becomes 2 when cast and no longer
                // equals n. The range is tested first, so the cast sees a value that fits.
                if (!number(item, n) || n < 1 || n > 4096 ||
                    n != static_cast<double>(static_cast<std::size_t>(n))) {
                    fail("bad count of topic selections: " + item + " (1 to 4096)");
                    return std::nullopt;
                }
                options.topic_sets.push_back(static_cast<std::size_t>(n));
            }
        } else if (flag == "--servers") {
            options.servers = split(value);
            for (const std::string& item : options.servers) {
                if (item != "live" && item != "live-metrics" && item != "live-b" &&
                    item != "floor" && item != "nchan") {
                    fail("bad server: " + item);
                    return std::nullopt;
                }
            }
        } else if (flag == "--rate" && number(value, n) && n > 0 && n <= 1000) {
            // From this branch on, the range is part of the condition. A value outside it, such as
            // "--rate 0", matches no branch and ends in the last else, which names both flag and
            // value.
            options.rate = n;
        } else if (flag == "--seconds" && number(value, n) && n > 0 && n <= 3600) {
            options.seconds = n;
        } else if (flag == "--batch" && number(value, n) && n >= 1) {
            options.batch = static_cast<std::size_t>(n);
        } else if (flag == "--storm" && number(value, n) && n <= 100000) {
            // Zero is allowed here and means no storm; the same holds for the two other client
            // counts below, --resume-storm and --reconnect.
            options.storm_clients = static_cast<std::size_t>(n);
        } else if (flag == "--storm-state" && number(value, n) && n <= 64 * 1024) {
            options.storm_state_kib = static_cast<std::size_t>(n);
        } else if (flag == "--resume-storm" && number(value, n) && n <= 100000) {
            options.resume_storm = static_cast<std::size_t>(n);
        } else if (flag == "--resume-gap" && number(value, n) && n > 0 && n <= 280) {
            options.resume_gap = n;
        } else if (flag == "--reconnect" && number(value, n) && n <= 100000) {
            options.reconnect = static_cast<std::size_t>(n);
        } else if (flag == "--select" && !value.empty()) {
            options.select = value;
        } else if (flag == "--session" && number(value, n) && n >= 1 && n <= 3600) {
            options.session_seconds = n;
        } else if (flag == "--seed" && number(value, n)) {
            options.seed = static_cast<std::uint64_t>(n);
        } else if (std::string Options::*path = path_option(flag)) {
            // An empty path is refused because the code after the loop, and readers of Options,
            // take an empty field to mean that the option wasn't given.
            if (value.empty()) {
                fail("empty path after " + flag);
                return std::nullopt;
            }
            options.*path = value;
        } else {
            // Reached by unknown flags and by known ones whose value failed its test, hence the
            // wording that covers both.
            std::string complaint = "bad option or value: " + flag;
            complaint.append(" ").append(value);
            fail(complaint);
            return std::nullopt;
        }
    }
    // The defaults are not empty, so this catches lists that held nothing but separators, such as
    // "--clients ,".
    if (options.clients.empty() || options.variants.empty() || options.servers.empty()) {
        fail("nothing to run");
        return std::nullopt;
    }
    // Checked after the loop so that --servers and --live-b may come in either order. The reverse
    // case, a path without the server, is accepted.
    if (options.live_b.empty() && std::find(options.servers.begin(), options.servers.end(),
                                            "live-b") != options.servers.end()) {
        fail("server live-b needs --live-b PATH");
        return std::nullopt;
    }
    // The defaults below fill only fields still empty, so a path from the command line wins.
    const std::filesystem::path here = own_directory();
    if (options.live.empty()) {
        // Normalised as text, without touching the disk: from /b/bench/fanout this gives
        // /b/services/live/live.
        options.live = (here / "../../services/live/live").lexically_normal().string();
    }
    if (options.floor.empty()) {
        options.floor = (here / "fanout_floor").string();
    }
    if (options.nginx.empty()) {
        options.nginx = find_on_path("nginx").value_or("/usr/sbin/nginx");
    }
    if (options.nchan_module.empty()) {
        options.nchan_module = "/usr/lib/nginx/modules/ngx_nchan_module.so";
    }
    if (options.gnuplot.empty()) {
        // Unlike nginx, gnuplot has no fallback path: the field stays empty, which write_plot
        // reports as a missing program.
        options.gnuplot = find_on_path("gnuplot").value_or("");
    }
    if (options.logs.empty()) {
        // The process id keeps the logs of two benchmarks running at once apart.
        options.logs = "/tmp/fanout-" + std::to_string(::getpid());
    }
    return options;
}

}  // namespace fanout
