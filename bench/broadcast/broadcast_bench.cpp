// The cost of one send on the broadcast channel with N receivers waiting,
// against a peer measured in the same run: posting N handlers, each holding
// the item, to the same io_context through an any_io_executor (the executor
// type of a coroutine). That is the least any channel has to pay to wake N
// waiting coroutines, so the ratio is the channel's own overhead.
//
//   send     the sender's cost: the send call alone
//   deliver  the whole round: the send, every completion run, and every
//            receiver waiting again
//
// Times are per send; ns_per_receiver divides them by N. bytes_per_receiver
// is what one more waiting receiver allocates (its record, its receiver
// object and its pending receive).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "broadcast/async_receiver.hpp"
#include "client/message.hpp"

namespace {

namespace asio = boost::asio;
using client::MessagePtr;
using Rx = broadcast::AsyncReceiver<MessagePtr>;
using Clock = std::chrono::steady_clock;

// Heap bytes in use (glibc).
std::size_t heap_in_use() {
    return mallinfo2().uordblks;
}

MessagePtr sample_message() {
    client::message::Updates updates;
    data::Object line{{"gapToLeader", "+1.234"}, {"position", "2"}};
    updates.updates.push_back(
        {"timingData", data::Object{{"lines", data::Object{{"44", std::move(line)}}}}});
    return std::make_shared<const client::Message>(std::move(updates));
}

// Keeps one receive pending on its receiver: each item starts the next.
struct Rearm {
    Rx* rx;
    std::uint64_t* delivered;
    void operator()(boost::system::error_code ec,
                    const broadcast::Received<MessagePtr>& received) const {
        if (ec || received.index() != 0) {
            return;
        }
        ++*delivered;
        rx->async_receive(*this);
    }
};

// N receivers, each with a receive pending on one io_context.
class Waiting {
  public:
    explicit Waiting(std::size_t receivers) {
        auto [sender, first] = broadcast::make_channel<MessagePtr>(32);
        tx_.emplace(std::move(sender));
        { auto unused = std::move(first); }
        rxs_.reserve(receivers);
        const std::size_t before = heap_in_use();
        for (std::size_t i = 0; i < receivers; ++i) {
            rxs_.emplace_back(ctx_.get_executor(), tx_->subscribe());
            rxs_.back().async_receive(Rearm{&rxs_.back(), &delivered_});
        }
        ctx_.poll();
        bytes_per_receiver_ = static_cast<double>(heap_in_use() - before + receivers * sizeof(Rx)) /
                              static_cast<double>(receivers);
    }

    ~Waiting() {
        tx_.reset();  // closes the channel: every pending receive completes
        ctx_.restart();
        ctx_.poll();
    }

    broadcast::Sender<MessagePtr>& tx() { return *tx_; }
    asio::io_context& ctx() { return ctx_; }
    std::uint64_t delivered() const { return delivered_; }
    double bytes_per_receiver() const { return bytes_per_receiver_; }

  private:
    asio::io_context ctx_;
    std::optional<broadcast::Sender<MessagePtr>> tx_;
    std::vector<Rx> rxs_;
    std::uint64_t delivered_ = 0;
    double bytes_per_receiver_ = 0;
};

void report(benchmark::State& state, double total_ns, std::uint64_t delivered) {
    const auto receivers = static_cast<double>(state.range(0));
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["ns_per_receiver"] = total_ns / iterations / receivers;
    if (static_cast<double>(delivered) != iterations * receivers) {
        state.SkipWithError("not every receiver got every item");
    }
}

void send(benchmark::State& state) {
    Waiting waiting(static_cast<std::size_t>(state.range(0)));
    const MessagePtr item = sample_message();
    double total_ns = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        waiting.tx().send(item);
        const std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        total_ns += took.count() * 1e9;
        waiting.ctx().poll();
    }
    report(state, total_ns, waiting.delivered());
    state.counters["bytes_per_receiver"] = waiting.bytes_per_receiver();
}

void deliver(benchmark::State& state) {
    Waiting waiting(static_cast<std::size_t>(state.range(0)));
    const MessagePtr item = sample_message();
    const auto start = Clock::now();
    for (auto _ : state) {
        waiting.tx().send(item);
        waiting.ctx().poll();
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    report(state, took.count() * 1e9, waiting.delivered());
}

// The peer: N handlers posted, each with its copy of the item.
struct Wake {
    MessagePtr item;
    std::uint64_t* delivered;
    void operator()() const { ++*delivered; }
};

// Through the same type-erased executor that waiting coroutines have.
void post_handlers(asio::io_context& ctx, const MessagePtr& item, std::int64_t n,
                   std::uint64_t* delivered) {
    const asio::any_io_executor executor = ctx.get_executor();
    for (std::int64_t i = 0; i < n; ++i) {
        asio::post(executor, Wake{item, delivered});
    }
}

void send_peer(benchmark::State& state) {
    asio::io_context ctx;
    const MessagePtr item = sample_message();
    std::uint64_t delivered = 0;
    double total_ns = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        post_handlers(ctx, item, state.range(0), &delivered);
        const std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        total_ns += took.count() * 1e9;
        ctx.restart();
        ctx.poll();
    }
    report(state, total_ns, delivered);
}

void deliver_peer(benchmark::State& state) {
    asio::io_context ctx;
    const MessagePtr item = sample_message();
    std::uint64_t delivered = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        post_handlers(ctx, item, state.range(0), &delivered);
        ctx.restart();
        ctx.poll();
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    report(state, took.count() * 1e9, delivered);
}

void receiver_counts(benchmark::internal::Benchmark* b) {
    for (std::int64_t n : {1, 100, 1000, 10000}) {
        b->Arg(n);
    }
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(send)->Apply(receiver_counts)->UseManualTime();
BENCHMARK(send_peer)->Apply(receiver_counts)->UseManualTime();
BENCHMARK(deliver)->Apply(receiver_counts);
BENCHMARK(deliver_peer)->Apply(receiver_counts);

// Prints the usual table, then each channel time over its peer's: the
// measured time of the send call, and the CPU time of the whole round (less
// disturbed than wall time on a shared machine).
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
                const bool manual = run.run_name.time_type == "manual_time";
                times_[run.run_name.function_name][run.run_name.args] =
                    manual ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
            }
        }
    }

    void print_ratios() const {
        std::printf("\nchannel time / peer time, same run\n%10s %8s %8s\n", "receivers", "send",
                    "deliver");
        const auto ratio = [this](const std::string& name, const std::string& args) {
            const auto own = find(name, args);
            const auto peer = find(name + "_peer", args);
            return own > 0 && peer > 0 ? own / peer : 0.0;
        };
        if (times_.count("send") == 0) {
            return;
        }
        for (const auto& [args, unused] : times_.at("send")) {
            std::printf("%10s %8.2f %8.2f\n", args.c_str(), ratio("send", args),
                        ratio("deliver", args));
        }
    }

  private:
    double find(const std::string& name, const std::string& args) const {
        const auto family = times_.find(name);
        if (family == times_.end()) {
            return 0;
        }
        const auto time = family->second.find(args);
        return time == family->second.end() ? 0 : time->second;
    }

    std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
