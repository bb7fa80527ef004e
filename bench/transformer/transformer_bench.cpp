// Key conversion and document transformation, each next to a peer measured in
// the same run: a cached conversion against the uncached one, and a document
// copied and transformed against the same document only copied (the parser
// copies every document anyway). Prints the ratios after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "data/transformer.hpp"

namespace {

using data::Array;
using data::Object;
using data::Value;
using data::transformer::KeyCache;

const std::vector<std::string> ascii_keys = {
    "Heartbeat",
    "CarData.z",
    "Position.z",
    "TimingData",
    "Lines",
    "GapToLeader",
    "IntervalToPositionAhead",
    "Value",
    "Catching",
    "Sectors",
    "Segments",
    "Status",
    "PersonalFastest",
    "OverallFastest",
    "Speeds",
    "I1",
    "I2",
    "FL",
    "ST",
    "BestLapTime",
    "LastLapTime",
    "NumberOfLaps",
    "InPit",
    "PitOut",
    "Stopped",
    "RacingNumber",
    "TeamName",
    "TLA",
    "GPSTime",
    "Utc",
    "_kf",
    "DriverList",
    "SessionInfo",
};

// Non-ASCII letters, including some whose Unicode case mapping depends on position or changes the
// number of code points, such as the final sigma and the dotted capital I.
const std::vector<std::string> unicode_keys = {
    "\u00D6sterreichRing",
    "a_\u00DFb",
    "\u039F\u0394\u039F\u03A3.\u039F\u0394\u039F\u03A3",
    "Gr\u00FC\u00DFeAusM\u00FCnchen",
    "\u0130stanbulPark",
};

// Builds one entry of the document. Only GapToLeader depends on n (3 gives "+3.2"), so the entries
// are alike in shape and size. The nested loops give 3 sectors of 8 segments, 24 small objects per
// entry.
Value timing_line(int n) {
    Object sectors;
    for (int s = 0; s < 3; ++s) {
        Object segments;
        for (int g = 0; g < 8; ++g) {
            segments.insert_or_assign(std::to_string(g), Object{{"Status", 2049}});
        }
        sectors.insert_or_assign(std::to_string(s), Object{{"Value", "31.2"},
                                                           {"Status", 0},
                                                           {"OverallFastest", false},
                                                           {"PersonalFastest", true},
                                                           {"Segments", std::move(segments)}});
    }
    return Object{
        {"GapToLeader", "+" + std::to_string(n) + ".2"},
        {"IntervalToPositionAhead", Object{{"Value", "+0.4"}, {"Catching", false}}},
        {"Sectors", std::move(sectors)},
        {"Speeds", Object{{"I1", Object{{"Value", "287"}, {"Status", 0}}},
                          {"ST", Object{{"Value", "311"}, {"PersonalFastest", true}}}}},
        {"BestLapTime", Object{{"Value", "1:31.002"}, {"Lap", 12}}},
        {"LastLapTime", Object{{"Value", "1:31.447"}, {"OverallFastest", false}}},
        {"NumberOfLaps", 14},
        {"InPit", false},
        {"Stopped", false},
    };
}

// The shape of a timing update for a full field.
const Value& timing_document() {
    // Built once, on the first call, and then shared read-only. The 20 entries hold 480 segment
    // objects, so nested objects make up much of the cost of a copy.
    static const Value document = [] {
        Object lines;
        for (int n = 1; n <= 20; ++n) {
            lines.insert_or_assign(std::to_string(n), timing_line(n));
        }
        return Value(Object{{"Lines", std::move(lines)}, {"_kf", true}, {"Withheld", false}});
    }();
    return document;
}

// Runs one pass over the whole key list per iteration; a null cache selects the direct conversion.
// Sharing the loop gives both variants the same overhead, so their ratio reflects the conversions.
void convert_keys(benchmark::State& state, const std::vector<std::string>& keys, KeyCache* cache) {
    std::string out;
    for (auto _ : state) {
        for (const auto& key : keys) {
            if (cache != nullptr) {
                cache->convert(key, out);
            } else {
                out = data::transformer::to_camel_case_uncached(key);
            }
            // Makes the result count as used, so that the compiler cannot drop the conversion.
            benchmark::DoNotOptimize(out.data());
        }
    }
    // An iteration covers the whole list, 33 keys for the ASCII one, so the item rate is per key
    // while the reported time is per pass.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}

// Uses the cache from KeyCache::shared() instead of building one per run, so entries left by
// earlier passes can be reused.
void BM_AsciiKeysCached(benchmark::State& state) {
    convert_keys(state, ascii_keys, &KeyCache::shared());
}
void BM_AsciiKeysUncached(benchmark::State& state) {
    convert_keys(state, ascii_keys, nullptr);
}
void BM_UnicodeKeysCached(benchmark::State& state) {
    convert_keys(state, unicode_keys, &KeyCache::shared());
}
void BM_UnicodeKeysUncached(benchmark::State& state) {
    convert_keys(state, unicode_keys, nullptr);
}

// The baseline for both transform benchmarks. The copy is destroyed at the end of each iteration,
// so its release is timed here as it is there.
void BM_DocumentCopy(benchmark::State& state) {
    for (auto _ : state) {
        Value copy = timing_document();
        benchmark::DoNotOptimize(copy);
    }
}

void BM_DocumentCopyTransformCached(benchmark::State& state) {
    for (auto _ : state) {
        // The transformation works on the copy itself, so each iteration needs a fresh one;
        // otherwise later iterations would meet keys that are already converted.
        Value copy = timing_document();
        data::transformer::transform(copy);
        benchmark::DoNotOptimize(copy);
    }
}

void BM_DocumentCopyTransformUncached(benchmark::State& state) {
    // With both limits at zero the cache has no room for entries, which lets the uncached case run
    // through the same transform code. It is built before the loop, outside the timed part.
    KeyCache no_cache(KeyCache::Limits{.max_entries = 0, .max_key_bytes = 0});
    for (auto _ : state) {
        Value copy = timing_document();
        data::transformer::transform(copy, no_cache);
        benchmark::DoNotOptimize(copy);
    }
}

// Runs with one thread and then with two, which adds "/threads:1" and "/threads:2" to the names.
// main() looks the results up by those exact names, so a change to the range or to a function name
// must be repeated there.
BENCHMARK(BM_AsciiKeysCached)->ThreadRange(1, 2);
BENCHMARK(BM_AsciiKeysUncached)->ThreadRange(1, 2);
BENCHMARK(BM_UnicodeKeysCached);
BENCHMARK(BM_UnicodeKeysUncached);
BENCHMARK(BM_DocumentCopy);
BENCHMARK(BM_DocumentCopyTransformCached);
BENCHMARK(BM_DocumentCopyTransformUncached);

// Keeps the time per iteration of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Passes the runs to the base class first, so the usual table still appears, then records the
    // times.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Skips failed runs and the aggregates, such as mean and median, that repetitions add.
            // Repetitions under one name overwrite each other, so the last one counts.
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
                times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        }
    }

    // Prints the time of a divided by that of b: 50 against 200 gives 0.25. If either is missing,
    // for instance because a filter left it out, the line is omitted. The check on y also prevents
    // a division by zero.
    void print_ratio(const char* what, const std::string& a, const std::string& b) const {
        const auto x = times_.find(a);
        const auto y = times_.find(b);
        if (x != times_.end() && y != times_.end() && y->second > 0) {
            std::printf("%-52s %6.2f\n", what, x->second / y->second);
        }
    }

  private:
    // CPU time per iteration, keyed by the full benchmark name with its thread suffix.
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv, and must come before the run for them to have
    // effect.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // The ratios below depend on this call, which fills the reporter's map as runs finish.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios of CPU time per iteration (lower is better for the first):\n");
    reporter.print_ratio("ASCII keys, cached / uncached", "BM_AsciiKeysCached/threads:1",
                         "BM_AsciiKeysUncached/threads:1");
    reporter.print_ratio("ASCII keys, cached / uncached, 2 threads", "BM_AsciiKeysCached/threads:2",
                         "BM_AsciiKeysUncached/threads:2");
    reporter.print_ratio("Unicode keys, cached / uncached", "BM_UnicodeKeysCached",
                         "BM_UnicodeKeysUncached");
    // The copy is part of both sides, so 1.50 means that transforming costs half as much as
    // copying.
    reporter.print_ratio("copy + transform (cached) / copy", "BM_DocumentCopyTransformCached",
                         "BM_DocumentCopy");
    reporter.print_ratio("copy + transform (uncached) / copy", "BM_DocumentCopyTransformUncached",
                         "BM_DocumentCopy");
    benchmark::Shutdown();
}
