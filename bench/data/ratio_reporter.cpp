/*
 * Prints runs as usual and keeps one set of counters per benchmark name, which counter looks up
 * afterwards.
 */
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
        Kept& kept = kept_[run.run_name.str()];
        // Once a median is kept, a single run of the same name cannot replace it; another median
        // can.
        if (kept.median && !median) {
            continue;
        }
        kept.median = median;
        // Without this, counters missing from the new run would survive from the old one.
        kept.counters.clear();
        for (const auto& [name, counter] : run.counters) {
            kept.counters[name] = counter.value;
        }
    }
}

double RatioReporter::counter(const std::string& benchmark, const std::string& name) const {
    const auto run = kept_.find(benchmark);
    if (run == kept_.end()) {
        return -1;
    }
    const auto value = run->second.counters.find(name);
    // An unknown counter gives the same -1 as an unknown benchmark.
    return value != run->second.counters.end() ? value->second : -1;
}

}  // namespace bench_data
