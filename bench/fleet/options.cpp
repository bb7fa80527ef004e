/*
 * Turns the command line into an Options, or into nothing when the run should not go on. The flags
 * are read left to right, a later one replacing an earlier one of the same name, and a value has
 * to pass its check in the same condition that picks the flag. Paths left empty get their defaults
 * after the loop, and the two programs are checked last, so that defaults are checked as well.
 */
#include "options.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fleetbench {

namespace {

constexpr const char* usage = R"(usage: fleet [options]

Runs one NATS server with JetStream, one upstream and two relay instances
("live") in one fleet with resume on, opens N event-stream clients on each
instance, plays the upstream at a fixed rate and reports, per instance (the
holder of the upstream connection and the follower), the delivery latency of
every event from the upstream's send to the client's receipt (p50, p99, max),
the follower's p99 less the holder's, and the events each client lost or got
twice (by their ids) and any "initial" after its first event.

  --clients N        clients on each instance (default 1000)
  --gzip             the clients ask for gzip (default: uncompressed)
  --rate R           upstream frames a second (default 20)
  --seconds S        the measured window (default 30)
  --warm-up S        seconds of frames played before the window (default 2)
  --batch B          connections in progress at once while connecting (default 200)
  --seed S           seed of the generated session (default 7)
  --live PATH        the relay executable (default: the one of this build)
  --nats-server PATH the NATS server (default /usr/sbin/nats-server)
  --logs DIR         the servers' output (default /tmp/fleet-<pid>)
)";

void complain(const std::string& message) {
    std::fprintf(stderr, "fleet: %s\n\n%s", message.c_str(), usage);
}

bool number(const std::string& text, double& out) {
    // strtod stops at the first character it cannot use, so "200x" leaves end on the x and is
    // refused. An empty text would leave end on its terminator, hence the separate test, and NaN
    // fails out >= 0.
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && out >= 0;
}

std::filesystem::path own_directory() {
    std::error_code ec;
    // /proc/self/exe links to the running binary; when it cannot be read, ec takes the error and
    // the result is an empty path instead of a throw.
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

}  // namespace

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 0; i < argc; ++i) {
        options.command_line += (i == 0 ? "" : " ") + std::string(argv[i]);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(usage, stdout);
            return std::nullopt;
        }
        if (flag == "--gzip") {
            options.gzip = true;
            continue;
        }
        if (i + 1 >= argc) {
            complain("missing value after " + flag);
            return std::nullopt;
        }
        // The next argument is the value whatever it looks like, even if it begins with dashes;
        // only --help, -h and --gzip stand alone.
        const std::string value = argv[++i];
        double n = 0;
        const bool numeric = number(value, n);
        // Out of range is not told apart from unknown: "--clients 0" matches no branch and ends in
        // the complaint below. Fractions are cut, so 2.7 clients are 2, and 1e3 is 1000.
        if (flag == "--clients" && numeric && n >= 1 && n <= 20000) {
            options.clients = static_cast<std::size_t>(n);
        } else if (flag == "--rate" && numeric && n > 0 && n <= 1000) {
            options.rate = n;
        } else if (flag == "--seconds" && numeric && n > 0 && n <= 3600) {
            options.seconds = n;
        } else if (flag == "--warm-up" && numeric && n <= 600) {
            options.warm_up = n;
        } else if (flag == "--batch" && numeric && n >= 1 && n <= 20000) {
            options.batch = static_cast<std::size_t>(n);
        } else if (flag == "--seed" && numeric) {
            options.seed = static_cast<std::uint64_t>(n);
        } else if ((flag == "--live" || flag == "--nats-server" || flag == "--logs") &&
                   !value.empty()) {
            (flag == "--live"   ? options.live
             : flag == "--logs" ? options.logs
                                : options.nats_server) = value;
        } else {
            std::string complaint = "bad option or value: " + flag;
            complaint.append(" ").append(value);
            complain(complaint);
            return std::nullopt;
        }
    }
    if (options.live.empty()) {
        // From /b/bench/fleet this gives /b/services/live/live, as lexically_normal folds the two
        // ".." steps without touching the disk.
        options.live = (own_directory() / "../../services/live/live").lexically_normal().string();
    }
    if (options.nats_server.empty()) {
        options.nats_server = "/usr/sbin/nats-server";
    }
    if (options.logs.empty()) {
        // The process id keeps the logs of simultaneous runs apart.
        options.logs = "/tmp/fleet-" + std::to_string(::getpid());
    }
    for (const std::string* program : {&options.live, &options.nats_server}) {
        if (::access(program->c_str(), X_OK) != 0) {
            complain("cannot run " + *program);
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace fleetbench
