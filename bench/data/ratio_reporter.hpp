// A console reporter that also keeps the counters of every benchmark, so that
// the end of a run can print them again as a summary.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_data {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Keeps the median of repetitions when there are repetitions, otherwise
    // the last run.
    void ReportRuns(const std::vector<Run>& runs) override;

    // A counter of a benchmark, or a negative number when it did not run.
    [[nodiscard]] double counter(const std::string& benchmark, const std::string& name) const;

  private:
    struct Kept {
        std::map<std::string, double> counters;
        bool median = false;
    };

    std::map<std::string, Kept> kept_;
};

}  // namespace bench_data
