// The worker loops' threads: all made with the loops, each loop run on its
// own, and a thread that cannot be made a failure of the construction that
// leaves no thread behind.
#include "worker_loops.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>

namespace live {
namespace {

// Starts threads as std::thread does, counting them, and fails the one of
// index `fail_at`.
struct CountingStarter {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    int fail_at = -1;

    WorkerLoops::ThreadStarter starter() {
        return [this](std::function<void()> body) {
            if (started.load() == fail_at) {
                throw std::system_error(EAGAIN, std::generic_category());
            }
            ++started;
            return std::thread([this, body = std::move(body)] {
                body();
                ++ended;
            });
        };
    }
};

TEST(WorkerLoops, AThreadThatCannotBeStartedFailsTheConstructionAndLeavesNone) {
    for (int fail_at : {0, 1, 2}) {
        SCOPED_TRACE(fail_at);
        CountingStarter threads;
        threads.fail_at = fail_at;
        try {
            WorkerLoops loops(3, threads.starter());
            ADD_FAILURE() << "no failure";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
        }
        EXPECT_EQ(threads.started.load(), fail_at);
        EXPECT_EQ(threads.ended.load(), fail_at);  // every one joined
    }
}

// Runs on every loop and notes the thread it ran on.
std::set<std::thread::id> threads_of_loops(WorkerLoops& loops) {
    std::mutex mutex;
    std::set<std::thread::id> ids;
    std::atomic<std::size_t> ran{0};
    const auto executors = loops.all();
    for (const auto& executor : executors) {
        boost::asio::post(executor, [&] {
            std::lock_guard lock(mutex);
            ids.insert(std::this_thread::get_id());
            ++ran;
        });
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ran.load() < executors.size() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
    }
    std::lock_guard lock(mutex);
    return ids;
}

TEST(WorkerLoops, EveryThreadIsMadeWithTheLoopsAndRunsOneLoop) {
    CountingStarter threads;
    {
        WorkerLoops loops(3, threads.starter());
        EXPECT_EQ(threads.started.load(), 3);
        EXPECT_EQ(threads.ended.load(), 0);  // idle until start()
        loops.start();
        const std::set<std::thread::id> ids = threads_of_loops(loops);
        EXPECT_EQ(ids.size(), 3u);
        EXPECT_FALSE(ids.contains(std::this_thread::get_id()));
        loops.stop();
        EXPECT_EQ(threads.ended.load(), 3);
    }
    // Never started: the threads end with the loops.
    CountingStarter idle;
    { WorkerLoops loops(2, idle.starter()); }
    EXPECT_EQ(idle.ended.load(), 2);
}

TEST(WorkerLoops, TheFirstLoopRunsOnTheCallerWhenLeftToIt) {
    CountingStarter threads;
    WorkerLoops loops(2, threads.starter());
    loops.start(true);
    std::thread::id first_ran_on;
    boost::asio::post(loops.first(), [&] {
        first_ran_on = std::this_thread::get_id();
        loops.stop_soon();
    });
    loops.run_first();
    EXPECT_EQ(first_ran_on, std::this_thread::get_id());
    loops.stop();
    EXPECT_EQ(threads.ended.load(), 2);
}

}  // namespace
}  // namespace live
