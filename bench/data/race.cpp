/*
 * Runs the contenders in turn within each benchmark iteration and adds up the CPU seconds of each.
 * The totals become throughput and ratio counters, with the first contender as the baseline, and
 * are then divided by the iterations for the caller.
 */
#include "race.hpp"

#include <time.h>

namespace bench_data {

namespace {

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

std::vector<double> race(benchmark::State& state, std::size_t bytes_per_run,
                         std::vector<Contender> contenders) {
    std::vector<double> seconds(contenders.size(), 0.0);
    for (auto _ : state) {
        for (std::size_t i = 0; i < contenders.size(); ++i) {
            // Calling an empty std::function would throw, hence the test.
            if (contenders[i].prepare) {
                contenders[i].prepare();
            }
            const double start = thread_cpu_seconds();
            contenders[i].run();
            seconds[i] += thread_cpu_seconds() - start;
        }
    }
    const auto bytes = static_cast<double>(bytes_per_run) * static_cast<double>(state.iterations());
    for (std::size_t i = 0; i < contenders.size(); ++i) {
        // A total of zero would make the division below meaningless, so such a contender gets no
        // counters.
        if (seconds[i] <= 0) {
            continue;
        }
        state.counters[contenders[i].name + "_MBps"] = bytes / seconds[i] / 1e6;
        if (i > 0 && seconds[0] > 0) {
            // Totals of 2 s for the first and 6 s for this one give 3.
            state.counters[contenders[i].name + "_over_" + contenders[0].name] =
                seconds[i] / seconds[0];
        }
    }
    for (double& s : seconds) {
        s /= static_cast<double>(state.iterations());
    }
    return seconds;
}

}  // namespace bench_data
