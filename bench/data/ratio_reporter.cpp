#include "ratio_reporter.hpp"

namespace bench_data {

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.error_occurred) {
            continue;
        }
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        if (run.run_type != Run::RT_Iteration && !median) {
            continue;
        }
        Figures& figures = figures_[run.run_name.str()];
        if (figures.median && !median) {
            continue;  // with repetitions, the median stands for them all
        }
        figures.cpu_seconds =
            run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        const auto bytes = run.counters.find("bytes_per_second");
        figures.bytes_per_second = bytes != run.counters.end() ? bytes->second.value : 0;
        figures.median = median;
    }
}

const RatioReporter::Figures* RatioReporter::find(const std::string& name) const {
    const auto it = figures_.find(name);
    return it != figures_.end() ? &it->second : nullptr;
}

}  // namespace bench_data
