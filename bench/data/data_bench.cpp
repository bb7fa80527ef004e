// Throughput of the JSON layer on a generated session (20 cars, timing updates
// through index keys, driver list, race-control messages, long base64 values):
//
//   frames   the session's frames, parse + key conversion (client::message::parse)
//   state    the subscription reply with a full state of about 500 KB, the same
//   merge    every update of the session merged into the state, each copied first
//   write    the state's compact text
//   copy     a deep copy of the state
//
// next to nlohmann::json (parse, dump, copy) and simdjson's DOM parser (the speed
// of validating JSON at all) on the same bytes and documents, in the same run.
// The ratios of CPU time are printed after the table; with repetitions they
// come from the medians:
//
//   build/release/bench/data/data_bench --benchmark_repetitions=3
//       --benchmark_report_aggregates_only=true
//
// The logger is left uninstalled, so parse's TRACE line stays off as it is by
// default in the service.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "client/message.hpp"
#include "corpus.hpp"
#include "data/json.hpp"
#include "data/merge.hpp"
#include "ratio_reporter.hpp"

namespace {

using bench_data::corpus;

void count_bytes(benchmark::State& state, std::size_t bytes_per_iteration) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes_per_iteration));
}

// --- frames ----------------------------------------------------------------

void BM_FramesParseTransform(benchmark::State& state) {
    const auto& frames = corpus().frames;
    for (auto _ : state) {
        // parse takes its text by value; the copies are made outside the clock.
        state.PauseTiming();
        std::vector<std::string> texts = frames;
        state.ResumeTiming();
        for (std::string& text : texts) {
            auto message = client::message::parse(std::move(text));
            benchmark::DoNotOptimize(message);
        }
    }
    count_bytes(state, corpus().frame_bytes);
}

void BM_FramesRead(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& text : corpus().frames) {
            auto value = data::read_json(text);
            benchmark::DoNotOptimize(value);
        }
    }
    count_bytes(state, corpus().frame_bytes);
}

void BM_FramesNlohmannParse(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& text : corpus().frames) {
            auto value = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(value);
        }
    }
    count_bytes(state, corpus().frame_bytes);
}

void BM_FramesSimdjsonParse(benchmark::State& state) {
    std::vector<simdjson::padded_string> texts;
    for (const std::string& text : corpus().frames) {
        texts.emplace_back(text);
    }
    simdjson::dom::parser parser;
    for (auto _ : state) {
        for (const simdjson::padded_string& text : texts) {
            simdjson::dom::element root;
            if (parser.parse(text).get(root) != simdjson::SUCCESS) {
                state.SkipWithError("simdjson rejected a frame");
                return;
            }
            benchmark::DoNotOptimize(root);
        }
    }
    count_bytes(state, corpus().frame_bytes);
}

// --- state -----------------------------------------------------------------

void BM_StateParseTransform(benchmark::State& state) {
    const std::string& frame = corpus().initial_frame;
    for (auto _ : state) {
        state.PauseTiming();
        std::string text = frame;
        state.ResumeTiming();
        auto message = client::message::parse(std::move(text));
        benchmark::DoNotOptimize(message);
    }
    count_bytes(state, frame.size());
}

void BM_StateRead(benchmark::State& state) {
    const std::string& frame = corpus().initial_frame;
    for (auto _ : state) {
        auto value = data::read_json(frame);
        benchmark::DoNotOptimize(value);
    }
    count_bytes(state, frame.size());
}

void BM_StateNlohmannParse(benchmark::State& state) {
    const std::string& frame = corpus().initial_frame;
    for (auto _ : state) {
        auto value = nlohmann::json::parse(frame);
        benchmark::DoNotOptimize(value);
    }
    count_bytes(state, frame.size());
}

void BM_StateSimdjsonParse(benchmark::State& state) {
    const simdjson::padded_string text(corpus().initial_frame);
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(text).get(root) != simdjson::SUCCESS) {
            state.SkipWithError("simdjson rejected the state");
            return;
        }
        benchmark::DoNotOptimize(root);
    }
    count_bytes(state, text.size());
}

// --- merge -----------------------------------------------------------------

// As the state keeper applies a message: its own copy of the updates, each
// wrapped as {topic: document} and merged into the live state.
void apply_updates(data::Value& live, const client::message::Updates& published) {
    std::vector<client::message::Update> updates = published.updates;
    for (client::message::Update& update : updates) {
        data::Object wrapper;
        wrapper.insert_or_assign(std::move(update.topic), std::move(update.document));
        data::merge(live, data::Value(std::move(wrapper)));
    }
}

void BM_MergeStream(benchmark::State& state) {
    const auto& messages = corpus().messages;
    for (auto _ : state) {
        state.PauseTiming();
        data::Value live = corpus().state;
        state.ResumeTiming();
        for (const client::Message& message : messages) {
            apply_updates(live, std::get<client::message::Updates>(message));
        }
        benchmark::DoNotOptimize(live);
        state.PauseTiming();
        live = data::Value();  // released outside the clock, like the copy
        state.ResumeTiming();
    }
    count_bytes(state, corpus().update_bytes);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus().update_count));
    state.counters["time_per_update"] = benchmark::Counter(
        static_cast<double>(corpus().update_count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// --- write and copy --------------------------------------------------------

const nlohmann::json& nlohmann_state() {
    static const nlohmann::json document = nlohmann::json::parse(data::to_json(corpus().state));
    return document;
}

void BM_StateWrite(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = data::to_json(corpus().state);
        benchmark::DoNotOptimize(text);
    }
    count_bytes(state, corpus().state_text_bytes);
}

void BM_StateNlohmannDump(benchmark::State& state) {
    const nlohmann::json& document = nlohmann_state();
    for (auto _ : state) {
        std::string text = document.dump();
        benchmark::DoNotOptimize(text);
    }
    count_bytes(state, corpus().state_text_bytes);
}

void BM_StateCopy(benchmark::State& state) {
    for (auto _ : state) {
        data::Value copy = corpus().state;
        benchmark::DoNotOptimize(copy);
    }
    count_bytes(state, corpus().state_text_bytes);
}

void BM_StateNlohmannCopy(benchmark::State& state) {
    const nlohmann::json& document = nlohmann_state();
    for (auto _ : state) {
        nlohmann::json copy = document;
        benchmark::DoNotOptimize(copy);
    }
    count_bytes(state, corpus().state_text_bytes);
}

BENCHMARK(BM_FramesParseTransform)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramesRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramesNlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramesSimdjsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateParseTransform)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateNlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateSimdjsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateNlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateNlohmannCopy)->Unit(benchmark::kMillisecond);

// "ours is N times as fast as the peer": the peer's time over ours.
void print_speedup(const bench_data::RatioReporter& reporter, const char* what, const char* ours,
                   const char* peer, const char* goal = "") {
    const auto* a = reporter.find(ours);
    const auto* b = reporter.find(peer);
    if (a == nullptr || b == nullptr || a->cpu_seconds <= 0) {
        return;
    }
    std::printf("%-44s %8.1f %8.1f  %6.2fx %s\n", what, a->bytes_per_second / 1e6,
                b->bytes_per_second / 1e6, b->cpu_seconds / a->cpu_seconds, goal);
}

void print_summary(const bench_data::RatioReporter& reporter) {
    const auto& c = corpus();
    std::printf(
        "\nInputs: %zu frames, %.2f MB; state reply %.1f KB (%zu race-control messages), "
        "state text %.1f KB; %zu updates, %.2f MB\n",
        c.frames.size(), static_cast<double>(c.frame_bytes) / 1e6,
        static_cast<double>(c.initial_frame.size()) / 1e3, c.race_control_messages,
        static_cast<double>(c.state_text_bytes) / 1e3, c.update_count,
        static_cast<double>(c.update_bytes) / 1e6);
    std::printf("\n%-44s %8s %8s  %7s\n", "CPU time ratios (same run)", "MB/s", "peer", "speed");
    print_speedup(reporter, "frames: parse+transform / nlohmann parse", "BM_FramesParseTransform",
                  "BM_FramesNlohmannParse", "(goal >= 3x)");
    print_speedup(reporter, "frames: parse+transform / simdjson DOM", "BM_FramesParseTransform",
                  "BM_FramesSimdjsonParse");
    print_speedup(reporter, "frames: read only / nlohmann parse", "BM_FramesRead",
                  "BM_FramesNlohmannParse");
    print_speedup(reporter, "state: parse+transform / nlohmann parse", "BM_StateParseTransform",
                  "BM_StateNlohmannParse", "(goal >= 3x)");
    print_speedup(reporter, "state: parse+transform / simdjson DOM", "BM_StateParseTransform",
                  "BM_StateSimdjsonParse");
    print_speedup(reporter, "state: read only / nlohmann parse", "BM_StateRead",
                  "BM_StateNlohmannParse");
    print_speedup(reporter, "state: write / nlohmann dump", "BM_StateWrite", "BM_StateNlohmannDump",
                  "(goal >= 2x)");
    print_speedup(reporter, "state: deep copy / nlohmann copy", "BM_StateCopy",
                  "BM_StateNlohmannCopy");
    print_speedup(reporter, "merge: stream copy+merge / its parse (time)", "BM_MergeStream",
                  "BM_FramesParseTransform");
    if (const auto* merge = reporter.find("BM_MergeStream")) {
        std::printf("merge: %.3f us per update (copy of the update included)\n",
                    merge->cpu_seconds * 1e6 / static_cast<double>(c.update_count));
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    (void)corpus();  // built before the first clock starts
    bench_data::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(reporter);
    benchmark::Shutdown();
    return 0;
}
