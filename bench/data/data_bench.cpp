// Throughput of the JSON layer on a generated session (20 cars, timing updates
// through index keys, driver list, race-control messages, long base64 values):
//
//   BM_Frames  the session's frames: parse + key conversion (client::message::parse),
//              the reader alone, nlohmann::json's parse, simdjson's DOM parse
//   BM_State   the same four on the subscription reply, a full state of about 500 KB
//   BM_Write   the state's compact text, and nlohmann::json's dump of the same document
//   BM_Copy    a deep copy of the state, and nlohmann::json's copy of the same document
//   BM_Merge   every update of the session merged into the state, each copied first
//   BM_Appends a session that extends one array n times (race control's
//              messages, one per update): the merge, the former exact reserve
//              before each append, and a plain push_back as the floor; the time
//              per append stays flat when the growth is linear
//
// Within a benchmark the contenders take turns in every iteration, each timed
// on the thread's CPU clock (see race.hpp); simdjson shows the speed of merely
// validating the same bytes. A summary of the ratios follows the table; with
// repetitions it is made of the medians:
//
//   build/release/bench/data/data_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
//
// The logger is left uninstalled, so parse's TRACE line stays off as it is by
// default in the service.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "client/message.hpp"
#include "corpus.hpp"
#include "data/json.hpp"
#include "data/merge.hpp"
#include "race.hpp"
#include "ratio_reporter.hpp"

namespace {

using bench_data::Contender;
using bench_data::corpus;

// The three parsers raced against simdjson, each parsing every one of texts:
// the message parser with its key conversion, the reader alone, and
// nlohmann::json's parse.
std::vector<Contender> parsers(std::span<const std::string> texts) {
    const auto parsing = [texts](std::string name, auto parse) {
        return Contender{std::move(name), {}, [texts, parse] {
                             for (const std::string& text : texts) {
                                 auto result = parse(text);
                                 benchmark::DoNotOptimize(result);
                             }
                         }};
    };
    return {
        parsing("parse", [](const std::string& text) { return client::message::parse(text); }),
        parsing("read", [](const std::string& text) { return data::read_json(text); }),
        parsing("nlohmann", [](const std::string& text) { return nlohmann::json::parse(text); }),
    };
}

void BM_Frames(benchmark::State& state) {
    const std::vector<std::string>& frames = corpus().frames;
    std::vector<simdjson::padded_string> padded;
    padded.reserve(frames.size());
    for (const std::string& text : frames) {
        padded.emplace_back(text);
    }
    simdjson::dom::parser simdjson_parser;
    bool valid = true;

    std::vector<Contender> contenders = parsers(frames);
    contenders.push_back(Contender{"simdjson", {}, [&] {
                                       for (const simdjson::padded_string& text : padded) {
                                           simdjson::dom::element root;
                                           valid = valid && simdjson_parser.parse(text).get(root) ==
                                                                simdjson::SUCCESS;
                                           benchmark::DoNotOptimize(root);
                                       }
                                   }});
    bench_data::race(state, corpus().frame_bytes, contenders);
    if (!valid) {
        state.SkipWithError("simdjson rejected a frame");
    }
}

void BM_State(benchmark::State& state) {
    const std::string& frame = corpus().initial_frame;
    const simdjson::padded_string padded(frame);
    simdjson::dom::parser simdjson_parser;
    bool valid = true;

    std::vector<Contender> contenders = parsers(std::span(&frame, 1));
    contenders.push_back(Contender{"simdjson", {}, [&] {
                                       simdjson::dom::element root;
                                       valid = valid && simdjson_parser.parse(padded).get(root) ==
                                                            simdjson::SUCCESS;
                                       benchmark::DoNotOptimize(root);
                                   }});
    bench_data::race(state, frame.size(), contenders);
    if (!valid) {
        state.SkipWithError("simdjson rejected the state");
    }
}

// The same document as the state, for the peer's writer and copy.
const nlohmann::json& nlohmann_state() {
    static const nlohmann::json document = nlohmann::json::parse(data::to_json(corpus().state));
    return document;
}

void BM_Write(benchmark::State& state) {
    const nlohmann::json& peer = nlohmann_state();
    bench_data::race(state, corpus().state_text_bytes,
                     {
                         Contender{"write",
                                   {},
                                   [&] {
                                       std::string text = data::to_json(corpus().state);
                                       benchmark::DoNotOptimize(text);
                                   }},
                         Contender{"nlohmann",
                                   {},
                                   [&] {
                                       std::string text = peer.dump();
                                       benchmark::DoNotOptimize(text);
                                   }},
                     });
}

void BM_Copy(benchmark::State& state) {
    const nlohmann::json& peer = nlohmann_state();
    bench_data::race(state, corpus().state_text_bytes,
                     {
                         Contender{"copy",
                                   {},
                                   [&] {
                                       data::Value copy = corpus().state;
                                       benchmark::DoNotOptimize(copy);
                                   }},
                         Contender{"nlohmann",
                                   {},
                                   [&] {
                                       nlohmann::json copy = peer;
                                       benchmark::DoNotOptimize(copy);
                                   }},
                     });
}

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

void BM_Merge(benchmark::State& state) {
    data::Value live;
    const std::vector<double> seconds = bench_data::race(
        state, corpus().update_bytes,
        {
            // The fresh state is copied, and the last one released, off the clock.
            Contender{"merge", [&] { live = corpus().state; },
                      [&] {
                          for (const client::Message& message : corpus().messages) {
                              apply_updates(live, std::get<client::message::Updates>(message));
                          }
                          benchmark::DoNotOptimize(live);
                      }},
        });
    state.counters["us_per_update"] = seconds[0] * 1e6 / static_cast<double>(corpus().update_count);
}

// One race-control message, as an update carries it.
data::Value race_control_message(std::size_t i) {
    data::Object message;
    message.insert_or_assign("utc", data::Value("2024-03-02T15:04:05.123"));
    message.insert_or_assign("category", data::Value("Flag"));
    message.insert_or_assign("message", data::Value("GREEN LIGHT - PIT EXIT OPEN"));
    message.insert_or_assign("lap", data::Value(i));
    return data::Value(std::move(message));
}

// {"raceControlMessages":{"messages":<messages>}}
data::Value race_control(data::Array messages) {
    data::Object inner;
    inner.insert_or_assign("messages", data::Value(std::move(messages)));
    data::Object outer;
    outer.insert_or_assign("raceControlMessages", data::Value(std::move(inner)));
    return data::Value(std::move(outer));
}

data::Array& messages_of(data::Value& state) {
    return state.as_object().find("raceControlMessages")->as_object().find("messages")->as_array();
}

void BM_Appends(benchmark::State& state) {
    const auto appends = static_cast<std::size_t>(state.range(0));
    data::Value live;
    std::vector<data::Value> updates;
    std::vector<data::Value> messages;
    const auto fresh = [&] {
        live = race_control({});
        updates.clear();
        messages.clear();
        for (std::size_t i = 0; i < appends; ++i) {
            data::Array one;
            one.push_back(race_control_message(i));
            updates.push_back(race_control(std::move(one)));
            messages.push_back(race_control_message(i));
        }
    };
    std::vector<Contender> contenders = {
        Contender{"merge", fresh,
                  [&] {
                      for (data::Value& update : updates) {
                          data::merge(live, std::move(update));
                      }
                      benchmark::DoNotOptimize(live);
                  }},
        Contender{"push_back", fresh,
                  [&] {
                      data::Array& array = messages_of(live);
                      for (data::Value& message : messages) {
                          array.push_back(std::move(message));
                      }
                      benchmark::DoNotOptimize(live);
                  }},
    };
    // Quadratic: past 10,000 appends a run takes seconds.
    const bool with_exact = appends <= 10'000;
    if (with_exact) {
        contenders.push_back(Contender{"exact_reserve", fresh, [&] {
                                           data::Array& array = messages_of(live);
                                           for (data::Value& message : messages) {
                                               array.reserve(array.size() + 1);
                                               array.push_back(std::move(message));
                                           }
                                           benchmark::DoNotOptimize(live);
                                       }});
    }
    const std::vector<double> seconds = bench_data::race(state, appends, std::move(contenders));
    const double n = static_cast<double>(appends);
    state.counters["merge_ns_per_append"] = seconds[0] * 1e9 / n;
    state.counters["push_back_ns_per_append"] = seconds[1] * 1e9 / n;
    if (with_exact) {
        state.counters["exact_reserve_ns_per_append"] = seconds[2] * 1e9 / n;
    }
}

constexpr std::int64_t append_counts[] = {1'250, 2'500, 5'000, 10'000, 20'000, 40'000};

BENCHMARK(BM_Frames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_State)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Merge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Appends)
    ->Arg(append_counts[0])
    ->Arg(append_counts[1])
    ->Arg(append_counts[2])
    ->Arg(append_counts[3])
    ->Arg(append_counts[4])
    ->Arg(append_counts[5])
    ->Unit(benchmark::kMillisecond);

// One line of the summary: our rate, the peer's, and the peer's time over ours
// (how many times as fast ours is), against the goal when there is one.
void print_line(const bench_data::RatioReporter& reporter, const char* what, const char* benchmark,
                const char* ours, const char* peer, double goal = 0) {
    const double ours_rate = reporter.counter(benchmark, std::string(ours) + "_MBps");
    const double peer_rate = reporter.counter(benchmark, std::string(peer) + "_MBps");
    const double ratio =
        reporter.counter(benchmark, std::string(peer) + "_over_" + std::string(ours));
    if (ours_rate < 0 || peer_rate < 0 || ratio < 0) {
        return;
    }
    std::printf("%-40s %9.1f %9.1f %8.2fx", what, ours_rate, peer_rate, ratio);
    if (goal > 0) {
        std::printf("  goal %.0fx %s", goal, ratio >= goal ? "met" : "MISSED");
    }
    std::printf("\n");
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
    std::printf(
        "\nSame bytes, contenders taking turns in every iteration; speed is the peer's\n"
        "CPU time over ours.\n%-40s %9s %9s %9s\n",
        "", "MB/s", "peer MB/s", "speed");
    print_line(reporter, "frames: parse+transform vs nlohmann", "BM_Frames", "parse", "nlohmann",
               3);
    print_line(reporter, "frames: parse+transform vs simdjson", "BM_Frames", "parse", "simdjson");
    print_line(reporter, "frames: parse+transform vs read alone", "BM_Frames", "parse", "read");
    print_line(reporter, "state: parse+transform vs nlohmann", "BM_State", "parse", "nlohmann", 3);
    print_line(reporter, "state: parse+transform vs simdjson", "BM_State", "parse", "simdjson");
    print_line(reporter, "state: parse+transform vs read alone", "BM_State", "parse", "read");
    print_line(reporter, "state: write vs nlohmann dump", "BM_Write", "write", "nlohmann", 2);
    print_line(reporter, "state: deep copy vs nlohmann copy", "BM_Copy", "copy", "nlohmann");
    const double merge_rate = reporter.counter("BM_Merge", "merge_MBps");
    const double per_update = reporter.counter("BM_Merge", "us_per_update");
    if (merge_rate >= 0 && per_update >= 0) {
        std::printf(
            "merge: %.1f MB/s of update documents, %.3f us per update (its copy included)\n",
            merge_rate, per_update);
    }
    std::printf(
        "\nOne array extended n times, ns per append (flat: linear)\n%8s %9s %9s %9s %12s\n", "n",
        "merge", "exact", "push_back", "merge/floor");
    for (const std::int64_t n : append_counts) {
        const std::string name = "BM_Appends/" + std::to_string(n);
        const double merge = reporter.counter(name, "merge_ns_per_append");
        const double exact = reporter.counter(name, "exact_reserve_ns_per_append");
        const double floor = reporter.counter(name, "push_back_ns_per_append");
        if (merge < 0 || floor <= 0) {
            continue;
        }
        const std::string exact_text = exact < 0 ? "-" : std::to_string(std::lround(exact));
        std::printf("%8lld %9.1f %9s %9.1f %12.2f\n", static_cast<long long>(n), merge,
                    exact_text.c_str(), floor, merge / floor);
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
