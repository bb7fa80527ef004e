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
// The final check's polling interval, and how many polls in a row must see no
// byte arrive before the streams count as drained. Counted in polls, not
// time: a crowd thread that did not run for a while read nothing, which says
// nothing about what is still on its way.
constexpr auto poll_interval = 20ms;
constexpr int quiet_polls = 25;

// Everything the coroutines share; touched only on the crowd's thread.
struct Crowd::Shared {
    Options options;
    std::uint16_t port = 0;
    std::size_t frames = 0;
    Feed feed;
    std::mt19937_64 random;
    bool churn_over = false;  // no slot starts another stream
    bool all_over = false;    // every stream closes
    std::vector<std::unique_ptr<Fold>> folds;
    Fold fresh;
    bool fresh_received = false;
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

// Marks repeat each time the session loops, and the state does not (entries
// are appended on every round), so states are compared only once the feed
// has stopped and every stream holds the last frame sent: a stream that was a
// whole round behind in its socket buffers would otherwise be compared with
// an older round's state at the same mark.
asio::awaitable<void> final_check(std::shared_ptr<Crowd::Shared> shared, Tally* tally,
                                  Clock::time_point give_up) {
    shared->churn_over = true;
    const std::size_t steady = shared->options.steady;
    while (tally->open.load() > steady && Clock::now() < give_up) {
        co_await pause(100ms);
    }
    shared->feed.stop();
    StreamPlan plan;
    plan.port = shared->port;
    plan.frames = shared->frames;
    plan.fold = &shared->fresh;
    plan.received_initial = &shared->fresh_received;
    asio::co_spawn(co_await asio::this_coro::executor, run_stream(plan, tally, &shared->all_over),
                   asio::detached);

    Verdict& verdict = shared->verdict;
    auto at = [](const Fold& fold, const std::optional<std::size_t>& mark) {
        return fold.valid() && fold.last_mark() == mark;
    };
    std::uint64_t bytes = tally->bytes.load();
    int quiet = 0;
    for (;;) {
        co_await pause(poll_interval);
        const std::uint64_t now_bytes = tally->bytes.load();
        quiet = now_bytes == bytes ? quiet + 1 : 0;
        bytes = now_bytes;
        verdict.mark = shared->feed.last_frame();
        bool settled = verdict.mark && shared->fresh_received && at(shared->fresh, verdict.mark) &&
                       quiet >= quiet_polls;
        for (const auto& fold : shared->folds) {
            settled = settled && (!fold->valid() || at(*fold, verdict.mark));
        }
        if (settled) {
            verdict.reached = true;
            break;
        }
        if (Clock::now() >= give_up || !shared->fresh.valid()) {
            break;
        }
    }

    if (shared->fresh_received && shared->fresh.valid()) {
        const std::string fresh = shared->fresh.json();
        verdict.state_bytes = fresh.size();
        for (std::size_t i = 0; i < shared->folds.size(); ++i) {
            const Fold& fold = *shared->folds[i];
            if (!fold.valid()) {
                continue;
            }
            ++verdict.steady;
            if (!at(fold, verdict.mark)) {
                ++verdict.unsettled;
                continue;
            }
            const std::string state = fold.json();
            if (state == fresh) {
                ++verdict.matching;
            } else {
                // Kept for a look at what differs.
                std::ofstream("soak-state-fresh.json") << fresh;
                std::ofstream("soak-state-steady-" + std::to_string(i + 1) + ".json") << state;
            }
        }
    }
    shared->all_over = true;
    shared->verdict_ready.store(true);
}

}  // namespace

Crowd::Crowd(const Options& options, std::uint16_t port, std::size_t frames, Feed feed)
    : shared_(std::make_shared<Shared>()) {
    shared_->options = options;
    shared_->port = port;
    shared_->frames = frames;
    shared_->feed = std::move(feed);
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
