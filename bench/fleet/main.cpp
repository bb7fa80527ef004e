// fleet: the delivery latency of a follower in a fleet beside the holder's.
// See README.md.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "fleet_run.hpp"
#include "options.hpp"
#include "report.hpp"
#include "stop_signal.hpp"
#include "test_support/process.hpp"

namespace {

// Runs the relay once with --version, for at most 5 s, and returns its standard output without the
// line ends at its tail. Empty output becomes a placeholder, so the report has some text to show.
std::string relay_version(const std::string& live) {
    const live::test::Finished finished = live::test::run_program(
        {live, "--version"}, live::test::Environment::inherited(), std::chrono::milliseconds(5000));
    std::string text = finished.out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text.empty() ? "(no answer to --version)" : text;
}

// The CPUs this process may run on, which every process it starts inherits.
std::string placement() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::string cpus;
    // If the call fails, the list stays empty and the text is still built. With CPUs 0, 2 and 3
    // allowed on a machine with 8 online, it begins "CPUs 0,2,3 of 8".
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus += (cpus.empty() ? "" : ",") + std::to_string(cpu);
            }
        }
    }
    return "CPUs " + cpus + " of " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) +
           " for this program (clients and upstream) and, inherited, the NATS server and both "
           "instances";
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = fleetbench::parse_options(argc, argv);
    if (!options) {
        // No options come back for a request for help as well as for bad arguments; the first
        // argument decides between exit code 0 and 2.
        return argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") ? 0
                                                                                              : 2;
    }
    // Comes before any child process is started, so that a stop during the run can unwind the
    // stack and let destructors end the children.
    fleetbench::watch_stop_signals();
    try {
        const std::string version = relay_version(options->live);
        const fleetbench::RunResult run = fleetbench::run_fleet(*options);
        std::fputs(fleetbench::report(*options, run, version, placement()).c_str(), stdout);
        // The report is printed even when the run left notes; the exit code 1 then marks its
        // figures as doubtful.
        return run.notes.empty() ? 0 : 1;
    } catch (const fleetbench::Interrupted& e) {
        std::fprintf(stderr, "fleet: %s; every process it started is stopped\n", e.what());
        // 130 is 128 + 2, the shell's convention for a program ended by SIGINT.
        return 130;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fleet: %s\n", e.what());
        return 1;
    }
}
