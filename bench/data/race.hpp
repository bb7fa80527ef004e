// Contenders that do the same work on the same input, run one after the other
// within every iteration and each timed on the thread's CPU clock. A change of
// load on a shared machine then hits all of them alike, and their ratios hold
// better than those of separate benchmarks run minutes apart.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_data {

struct Contender {
    std::string name;               // prefix of its counters
    std::function<void()> prepare;  // untimed, before every timed run; may be empty
    std::function<void()> run;      // timed
};

// Sets, for each contender, the counter "<name>_MBps" (bytes per run over its
// CPU time), and for every contender after the first the counter
// "<name>_over_<first>": its time over the first's, so how many times as fast
// the first one is. Returns the CPU seconds of one run of each contender.
std::vector<double> race(benchmark::State& state, std::size_t bytes_per_run,
                         std::vector<Contender> contenders);

}  // namespace bench_data
