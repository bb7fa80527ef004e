#include "crowd.hpp"

#include <fstream>
#include <random>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace soak {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Joins per second while the crowd gathers.
constexpr std::size_t ramp_rate = 200;
// The folded states are compared this many marks after the fresh stream's
// initial state: far enough ahead that every steady stream is still before it.
constexpr std::size_t mark_distance = 100;

// Everything the coroutines share; touched only on the crowd's thread.
struct Crowd::Shared {
    Options options;
    std::uint16_t port = 0;
    std::size_t frames = 0;
    std::mt19937_64 random;
    bool churn_over = false;  // no slot starts another stream
    bool all_over = false;    // every stream closes
    std::vector<std::unique_ptr<Fold>> folds;
    Fold fresh;
    bool fresh_received = false;
    std::optional<std::size_t> fresh_mark;
    std::atomic<bool> verdict_ready{false};
    Verdict verdict;
};

namespace {

asio::awaitable<void> pause(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// One slot: a stream, a short pause, another stream, until the churn is
// over. A steady slot runs one stream for the whole run.
asio::awaitable<void> slot(std::shared_ptr<Crowd::Shared> shared, Tally* tally, std::size_t index) {
    co_await pause(std::chrono::milliseconds(index * 1000 / ramp_rate));
    const Options& options = shared->options;
    const bool steady = index < options.steady;
    std::bernoulli_distribution gzip(options.gzip_share);
    std::uniform_int_distribution<long> life_ms(
        std::chrono::milliseconds(options.shortest_life).count(),
        std::chrono::milliseconds(options.longest_life).count());
    std::uniform_int_distribution<long> rest_ms(0, 500);
    while (!shared->churn_over) {
        StreamPlan plan;
        plan.port = shared->port;
        plan.gzip = gzip(shared->random);
        plan.frames = shared->frames;
        if (steady) {
            plan.fold = shared->folds[index].get();
        } else {
            plan.leave_at = Clock::now() + std::chrono::milliseconds(life_ms(shared->random));
        }
        const bool* stop = steady ? &shared->all_over : &shared->churn_over;
        co_await run_stream(plan, tally, stop);
        if (steady) {
            co_return;  // its fold holds until the end, or it is invalid
        }
        co_await pause(std::chrono::milliseconds(rest_ms(shared->random)));
    }
}

asio::awaitable<void> final_check(std::shared_ptr<Crowd::Shared> shared, Tally* tally,
                                  Clock::time_point give_up) {
    shared->churn_over = true;
    const std::size_t steady = shared->options.steady;
    while (tally->open.load() > steady && Clock::now() < give_up) {
        co_await pause(100ms);
    }
    StreamPlan plan;
    plan.port = shared->port;
    plan.frames = shared->frames;
    plan.fold = &shared->fresh;
    plan.received_initial = &shared->fresh_received;
    plan.first_mark = &shared->fresh_mark;
    asio::co_spawn(co_await asio::this_coro::executor, run_stream(plan, tally, &shared->all_over),
                   asio::detached);
    while (!shared->fresh_received && Clock::now() < give_up) {
        co_await pause(10ms);
    }
    // Compared at a mark ahead of the fresh stream. A steady stream that
    // falls behind across that mark (it gets a fresh initial past it) is
    // compared again at a later mark, up to three times.
    Verdict& verdict = shared->verdict;
    std::vector<Fold*> pending;
    for (auto& fold : shared->folds) {
        pending.push_back(fold.get());
    }
    for (std::size_t round = 0; round < 3 && shared->fresh_received && Clock::now() < give_up;
         ++round) {
        const std::optional<std::size_t> from = shared->fresh.last_mark();
        if (!from) {
            break;
        }
        const std::size_t target = (*from + mark_distance) % shared->frames;
        verdict.mark = target;
        verdict.rounds = round + 1;
        shared->fresh.arm(target);
        for (Fold* fold : pending) {
            fold->arm(target);
        }
        const auto round_end = std::min(give_up, Clock::now() + 10s);
        auto all_taken = [&] {
            if (!shared->fresh.snapshot()) {
                return false;
            }
            for (Fold* fold : pending) {
                if (fold->valid() && !fold->snapshot()) {
                    return false;
                }
            }
            return true;
        };
        while (!all_taken() && Clock::now() < round_end) {
            co_await pause(20ms);
        }
        if (!shared->fresh.snapshot()) {
            continue;
        }
        verdict.state_bytes = shared->fresh.snapshot()->size();
        std::vector<Fold*> again;
        for (Fold* fold : pending) {
            if (!fold->valid()) {
                continue;
            }
            if (!fold->snapshot()) {
                again.push_back(fold);
                continue;
            }
            ++verdict.steady;
            if (*fold->snapshot() == *shared->fresh.snapshot()) {
                ++verdict.matching;
            } else {
                // Kept for a look at what differs: the fresh stream's state and
                // this steady stream's, both at the mark.
                std::ofstream("soak-state-fresh.json") << *shared->fresh.snapshot();
                std::ofstream("soak-state-steady-" + std::to_string(verdict.steady) + ".json")
                    << *fold->snapshot();
            }
        }
        pending = std::move(again);
        if (pending.empty()) {
            verdict.reached = true;
            break;
        }
    }
    verdict.without_snapshot = pending.size();
    verdict.steady += pending.size();
    shared->all_over = true;
    shared->verdict_ready.store(true);
}

}  // namespace

Crowd::Crowd(const Options& options, std::uint16_t port, std::size_t frames)
    : shared_(std::make_shared<Shared>()) {
    shared_->options = options;
    shared_->port = port;
    shared_->frames = frames;
    shared_->random.seed(options.seed);
    for (std::size_t i = 0; i < options.steady; ++i) {
        shared_->folds.push_back(std::make_unique<Fold>());
    }
}

Crowd::~Crowd() {
    io_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Crowd::start() {
    for (std::size_t i = 0; i < shared_->options.clients; ++i) {
        asio::co_spawn(io_, slot(shared_, &tally_, i), asio::detached);
    }
    thread_ = std::thread([this] { io_.run(); });
}

Verdict Crowd::finish(std::chrono::seconds limit) {
    const auto give_up = Clock::now() + limit;
    asio::co_spawn(io_, final_check(shared_, &tally_, give_up), asio::detached);
    while (!shared_->verdict_ready.load() && Clock::now() < give_up + 5s) {
        std::this_thread::sleep_for(20ms);
    }
    if (!shared_->verdict_ready.load()) {
        return Verdict{};
    }
    // Every stream sees all_over within a second and closes.
    const auto closing = Clock::now() + 10s;
    while (tally_.open.load() > 0 && Clock::now() < closing) {
        std::this_thread::sleep_for(20ms);
    }
    io_.stop();
    thread_.join();
    return shared_->verdict;
}

}  // namespace soak
