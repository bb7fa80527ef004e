// A console reporter that also keeps the figures of every benchmark, so that
// the end of a run can print them as ratios against their peers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_data {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    struct Figures {
        double cpu_seconds = 0;       // per iteration
        double bytes_per_second = 0;  // 0 when the benchmark counts no bytes
        bool median = false;          // taken from the median of repetitions
    };

    void ReportRuns(const std::vector<Run>& runs) override;

    // The figures of a benchmark by name, null when it did not run.
    [[nodiscard]] const Figures* find(const std::string& name) const;

  private:
    std::map<std::string, Figures> figures_;
};

}  // namespace bench_data
