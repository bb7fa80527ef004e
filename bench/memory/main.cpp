// memory: the relay's resident memory before a crowd of event-stream
// clients, at its peak, and after it has left. Runs the relay executable
// against an in-process replay of a generated session, once per variant (an
// environment, an allocator preloaded, another build), with the same crowd
// in waves; see README.md.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "crowd.hpp"
#include "memory_map.hpp"
#include "replay/generate.hpp"
#include "replay/server.hpp"
#include "test_support/loopback_socket.hpp"
#include "test_support/proc_stats.hpp"
#include "test_support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using live::test::Child;

constexpr const char* usage = R"(usage: memory [options]

Runs the relay ("live") against a replay of a generated session (20 frames a
second, looping), lets a crowd of event-stream clients join, stay and leave,
and reports the relay's resident memory before the crowd, at its peak, and
after it left; once per variant, each on a fresh relay.

  --clients N          clients of each wave (default 5000)
  --gzip-every K       every K-th client asks for gzip, 0 for none (default 2)
  --waves W            crowds one after the other (default 2)
  --hold S             seconds the whole crowd stays (default 10)
  --after S            seconds measured after it left (default 30)
  --settle S           seconds of the feed alone before the first wave (default 5)
  --variant V          NAME[:VAR=VALUE,...]: the relay with these environment
                       variables (a piece without "=" continues the value
                       before it: MALLOC_CONF=a:1,b:2); "live=PATH" among them
                       runs another build. Repeatable; default one variant
                       "live".
  --live PATH          the relay executable (default: next to this build)
  --logs DIR           the relays' output (default /tmp/memory-<pid>)
)";

struct Variant {
    std::string name;
    std::string live;  // empty: the default
    std::vector<std::pair<std::string, std::string>> environment;
};

// The numbers repeat the defaults in the usage text and have to change with it. live and logs stay
// empty until parse_options() fills them.
struct Options {
    std::size_t clients = 5000;
    std::size_t gzip_every = 2;
    std::size_t waves = 2;
    std::chrono::seconds hold{10};
    std::chrono::seconds after{30};
    std::chrono::seconds settle{5};
    std::vector<Variant> variants;
    std::string live;
    std::string logs;
};

// Splits the text at the first colon and then at the commas. Traced for
// je:MALLOC_CONF=a:1,b:2,live=/x: the name is je, "MALLOC_CONF=a:1" becomes a variable, "b:2" has
// no "=" and is joined back to its value as "a:1,b:2", and "live=/x" sets the executable instead
// of a variable.
std::optional<Variant> parse_variant(const std::string& text) {
    Variant variant;
    const std::size_t colon = text.find(':');
    variant.name = text.substr(0, colon);
    if (variant.name.empty()) {
        return std::nullopt;
    }
    if (colon == std::string::npos) {
        return variant;
    }
    std::stringstream settings(text.substr(colon + 1));
    std::string setting;
    while (std::getline(settings, setting, ',')) {
        const std::size_t equals = setting.find('=');
        if (equals == std::string::npos && !variant.environment.empty()) {
            // A comma inside a value (MALLOC_CONF=a:1,b:2).
            variant.environment.back().second += "," + setting;
            continue;
        }
        // A piece without "=" that has no variable before it, or one that starts with "=", makes
        // the whole variant bad.
        if (equals == std::string::npos || equals == 0) {
            return std::nullopt;
        }
        std::string name = setting.substr(0, equals);
        std::string value = setting.substr(equals + 1);
        if (name == "live") {
            variant.live = std::move(value);
        } else {
            variant.environment.emplace_back(std::move(name), std::move(value));
        }
    }
    return variant;
}

// Gives nothing only for a bad command line, which main() answers with exit code 2; --help ends
// the process here with 0.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "memory: %s needs a value\n\n%s", flag.c_str(), usage);
            return std::nullopt;
        }
        const std::string value = argv[++i];
        char* end = nullptr;
        // Every value is tried as a number, also paths, and only the flags that test whole care. A
        // minus sign makes strtoull wrap to a huge number, so "-5" for --clients fails its upper
        // bound.
        const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
        const bool whole = !value.empty() && *end == '\0';
        if (flag == "--clients" && whole && n > 0 && n <= 100000) {
            options.clients = n;
        } else if (flag == "--gzip-every" && whole) {
            options.gzip_every = n;
        } else if (flag == "--waves" && whole && n > 0 && n <= 100) {
            options.waves = n;
        } else if (flag == "--hold" && whole && n <= 3600) {
            options.hold = std::chrono::seconds(n);
        } else if (flag == "--after" && whole && n <= 3600) {
            options.after = std::chrono::seconds(n);
        } else if (flag == "--settle" && whole && n <= 3600) {
            options.settle = std::chrono::seconds(n);
        } else if (flag == "--variant") {
            std::optional<Variant> variant = parse_variant(value);
            if (!variant) {
                std::fprintf(stderr, "memory: bad variant \"%s\"\n\n%s", value.c_str(), usage);
                return std::nullopt;
            }
            options.variants.push_back(std::move(*variant));
        } else if (flag == "--live") {
            options.live = value;
        } else if (flag == "--logs") {
            options.logs = value;
        } else {
            std::fprintf(stderr, "memory: bad option %s %s\n\n%s", flag.c_str(), value.c_str(),
                         usage);
            return std::nullopt;
        }
    }
    if (options.variants.empty()) {
        options.variants.push_back({"live", {}, {}});
    }
    std::error_code ec;
    const std::filesystem::path here =
        std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    if (options.live.empty()) {
        // With this program in /b/bench/memory the relay is /b/services/live/live. A failed
        // read_symlink leaves here empty and the path relative to the working directory.
        options.live = (here / "../../services/live/live").lexically_normal().string();
    }
    if (options.logs.empty()) {
        options.logs = "/tmp/memory-" + std::to_string(::getpid());
    }
    return options;
}

double megabytes(std::size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The status of a GET on the relay's port; 0 when it did not answer.
int status_of(std::uint16_t port, const std::string& path) {
    // A std::runtime_error from the socket becomes 0 like any other missing answer, so that
    // wait_state() can simply try again.
    try {
        live::test::LoopbackSocket socket(port);
        if (!socket.send("GET " + path +
                         " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n")) {
            return 0;
        }
        std::string head;
        while (head.find("\r\n") == std::string::npos) {
            std::optional<std::string> got = socket.receive(1000ms);
            if (!got || got->empty()) {
                return 0;
            }
            head += *got;
        }
        // "HTTP/1.1 " is 9 characters, so the code stands at offsets 9 to 11 and the text needs at
        // least 12; atoi stops at the space after it.
        return head.starts_with("HTTP/1.1 ") && head.size() >= 12 ? std::atoi(head.c_str() + 9) : 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
}

// Waits, polling, until the relay holds a state from the upstream (its
// driver list answers); false after the limit.
bool wait_state(std::uint16_t port, Child& relay, std::chrono::seconds limit) {
    const auto give_up = Clock::now() + limit;
    // A relay that has ended can no longer answer, so the wait is cut short.
    while (Clock::now() < give_up && relay.running()) {
        if (status_of(port, "/api/drivers") == 200) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Polls the crowd for `span`, sampling the relay's resident memory every
// 100 ms; gives the largest sample.
std::size_t run_for(memory_bench::Crowd* crowd, Child& relay, Clock::duration span) {
    std::size_t peak = 0;
    const auto end = Clock::now() + span;
    // Due at once, so even a short span gets a sample; a span of 0 gets none and returns 0.
    auto next_sample = Clock::now();
    while (Clock::now() < end) {
        if (Clock::now() >= next_sample) {
            peak = std::max(peak, live::test::resident_bytes(relay.pid()));
            // Steps from the planned time, not from now, so a slow poll does not stretch the
            // average interval.
            next_sample += 100ms;
        }
        if (crowd != nullptr) {
            crowd->poll(10);
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    return peak;
}

// Sizes are bytes. A wave that fails while joining leaves after at 0, and main() takes that as the
// sign to stop the variant.
struct Wave {
    std::size_t before = 0;
    std::size_t peak = 0;
    std::size_t after = 0;
    memory_bench::MemoryMap map_peak;
    memory_bench::MemoryMap map_after;
    double join_seconds = 0;
    double cpu_ms = 0;  // the relay's, from the first connection to the end of `after`
    // Seconds after the crowd left until the relay's memory was within 1.3
    // times its memory before the first crowd; nothing if it never was.
    std::optional<double> back_within;
    std::size_t failed = 0;
    std::string first_error;
};

// One crowd's visit; `baseline` is the relay's memory before the first.
std::optional<Wave> run_wave(const Options& options, std::uint16_t port, Child& relay,
                             std::size_t baseline) {
    Wave wave;
    // A later wave starts from whatever the one before left behind, so this can lie above
    // baseline.
    wave.before = live::test::resident_bytes(relay.pid());
    const std::int64_t cpu_start = live::test::cpu_time_ns(relay.pid());
    // The crowd lives as long as this call, so an early return closes whatever is still open.
    memory_bench::Crowd crowd(port);
    const auto start = Clock::now();
    // In batches, so that the relay's accept backlog never overflows.
    const auto join_limit = start + 120s;
    while (crowd.joined() < options.clients && crowd.failed() == 0 && Clock::now() < join_limit) {
        // Adds up to 50 while fewer than 200 are waiting: with none joined it stops at 200 opened,
        // and the first to join lets it go on to 250.
        if (crowd.opened() < options.clients && crowd.opened() < crowd.joined() + 200) {
            crowd.open(std::min<std::size_t>(50, options.clients - crowd.opened()),
                       options.gzip_every);
        }
        crowd.poll(5);
        wave.peak = std::max(wave.peak, live::test::resident_bytes(relay.pid()));
    }
    wave.join_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // An incomplete crowd has no peak that compares with the other waves, so the wave ends here,
    // without the hold and with its memory maps unread.
    if (crowd.joined() < options.clients) {
        wave.failed = crowd.failed();
        wave.first_error =
            crowd.first_error().empty() ? "not all joined in time" : crowd.first_error();
        return wave;
    }
    wave.peak = std::max(wave.peak, run_for(&crowd, relay, options.hold));
    // Read while the crowd is still connected; it shows the end of the hold, which need not be the
    // moment of the largest sample.
    wave.map_peak = memory_bench::read_memory_map(relay.pid());
    wave.failed = crowd.failed();
    wave.first_error = crowd.first_error();
    crowd.close_all();

    const auto left = Clock::now();
    // One sample a second at fixed times after the crowd left: --after 30 gives 30 of them, at 1 s
    // to 30 s. With --after 0 there is none and back_within stays empty.
    for (auto next = left + 1s; Clock::now() < left + options.after; next += 1s) {
        std::this_thread::sleep_until(std::min(next, left + options.after));
        const std::size_t now = live::test::resident_bytes(relay.pid());
        // Only the first time counts, even if the memory rises again. From a baseline of 40 MB the
        // limit is 52 MB.
        if (!wave.back_within && static_cast<double>(now) <= 1.3 * static_cast<double>(baseline)) {
            wave.back_within = std::chrono::duration<double>(Clock::now() - left).count();
        }
    }
    wave.after = live::test::resident_bytes(relay.pid());
    wave.map_after = memory_bench::read_memory_map(relay.pid());
    wave.cpu_ms = static_cast<double>(live::test::cpu_time_ns(relay.pid()) - cpu_start) / 1e6;
    return wave;
}

// Each client costs this process a descriptor, and the default 5000 are more than a common soft
// limit of 1024. The soft limit may go up to the hard one without privileges; if that does not
// work the old limit stays.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

// One replay server feeds all variants, and each variant gets its own relay: start, wait for a
// state, settle, take the baseline, then the waves. A failure noted in ok does not keep the next
// variant from running; it turns the exit code to 1, while 2 means a bad command line.
int main(int argc, char** argv) {
    const std::optional<Options> parsed = parse_options(argc, argv);
    if (!parsed) {
        return 2;
    }
    const Options& options = *parsed;
    raise_descriptor_limit();
    std::filesystem::create_directories(options.logs);

    replay::GenerateOptions generate;
    generate.seed = 7;
    generate.duration = 180s;
    replay::Options upstream;
    // Generated once, before the loop, so all variants are fed from the same recording.
    upstream.recording = replay::generate_session(generate);
    upstream.loop = true;
    upstream.check_credentials = false;
    // Has to outlive every relay, as they connect to it through WS_URL below.
    replay::Server server(std::move(upstream));

    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    fmt::print(
        "memory: {} clients a wave (every {} gzip), {} waves, {} s held, {} s measured after; "
        "open files {}\n",
        options.clients, options.gzip_every, options.waves, options.hold.count(),
        options.after.count(), files.rlim_cur);
    fmt::print("{:<12} {:>4} {:>9} {:>9} {:>9} {:>7} {:>7} {:>8} {:>9} {:>9} {:>9} {:>8}\n",
               "variant", "wave", "before MB", "peak MB", "after MB", "after/1", "peak/1",
               "back in s", "heap MB", "anon MB", "join s", "CPU ms");
    std::fflush(stdout);

    bool ok = true;
    for (const Variant& variant : options.variants) {
        const std::uint16_t port = live::test::free_loopback_port();
        Child::Launch launch;
        launch.argv = {variant.live.empty() ? options.live : variant.live};
        launch.environment.set("WS_URL", "ws://" + server.base() + "/connect")
            .set("ORIGIN", "http://localhost")
            .set("LIVE_ADDRESS", "127.0.0.1:" + std::to_string(port))
            .set("LIVE_LOG", "warn")
            .set("NO_COLOR", "1");
        for (const auto& [name, value] : variant.environment) {
            launch.environment.set(name, value);
        }
        launch.out_file = std::filesystem::path(options.logs) / ("live-" + variant.name + ".log");
        launch.stop_grace = 5s;
        // Lives for one pass of the loop: its destructor runs before the next variant starts, on
        // continue as well.
        Child relay(launch);
        if (!wait_state(port, relay, 30s)) {
            fmt::print(stderr, "memory: the relay of {} got no state; see {}\n", variant.name,
                       launch.out_file.string());
            ok = false;
            continue;
        }
        // The result is not used; the time lets the relay take the feed alone, so that the
        // baseline is not a start-up value.
        run_for(nullptr, relay, options.settle);
        // Taken once per variant: the ratios and back_within of every wave refer to it, not to the
        // wave's own before.
        const std::size_t baseline = live::test::resident_bytes(relay.pid());
        const memory_bench::MemoryMap start = memory_bench::read_memory_map(relay.pid());
        fmt::print(
            "{:<12}    0 {:>9.1f}   (before the first wave: heap {:.1f} MB, anonymous {:.1f} "
            "MB, files {:.1f} MB, other {:.1f} MB)\n",
            variant.name, megabytes(baseline), megabytes(start.heap), megabytes(start.anonymous),
            megabytes(start.files), megabytes(start.other));
        for (std::size_t w = 1; w <= options.waves && relay.running(); ++w) {
            const std::optional<Wave> wave = run_wave(options, port, relay, baseline);
            if (!wave || wave->failed > 0) {
                fmt::print(stderr, "memory: {} wave {}: {} clients failed ({})\n", variant.name, w,
                           wave ? wave->failed : 0, wave ? wave->first_error : "");
                ok = false;
                // With after at 0, as when the joining failed, there are no figures to show, so no
                // row is printed and the variant ends. Failures during the hold still get their
                // row.
                if (!wave || wave->after == 0) {
                    break;
                }
            }
            // 60 MB over a baseline of 40 gives 1.50; a baseline of 0 gives 0 instead of a
            // division by zero.
            const auto ratio = [&](std::size_t bytes) {
                return baseline == 0 ? 0.0
                                     : static_cast<double>(bytes) / static_cast<double>(baseline);
            };
            // The heap and anon columns come from map_after, the state after the crowd left, not
            // from the peak.
            fmt::print(
                "{:<12} {:>4} {:>9.1f} {:>9.1f} {:>9.1f} {:>7.2f} {:>7.2f} {:>8} {:>9.1f} "
                "{:>9.1f} {:>9.1f} {:>8.0f}\n",
                variant.name, w, megabytes(wave->before), megabytes(wave->peak),
                megabytes(wave->after), ratio(wave->after), ratio(wave->peak),
                wave->back_within ? fmt::format("{:.0f}", *wave->back_within) : "never",
                megabytes(wave->map_after.heap), megabytes(wave->map_after.anonymous),
                wave->join_seconds, wave->cpu_ms);
            std::fflush(stdout);
        }
        // The loop over the waves also stops when the relay has ended by itself; this reports it.
        if (!relay.running()) {
            fmt::print(stderr, "memory: the relay of {} ended; see {}\n", variant.name,
                       launch.out_file.string());
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
