#include "worker_loops.hpp"

#include <boost/asio/steady_timer.hpp>

namespace live {

WorkerLoops::WorkerLoops(unsigned count) {
    for (unsigned i = 0; i < (count == 0 ? 1 : count); ++i) {
        // A loop is run by one thread only: its concurrency hint of 1 lets Asio
        // queue what a loop posts to itself without locking.
        loops_.push_back(std::make_unique<Loop>());
        work_.push_back(boost::asio::make_work_guard(*loops_.back()));
        // The loop's reactor (its epoll, eventfd and timerfd) is made on first
        // use; made now, a loop that cannot be built fails here, at start-up,
        // and not in the middle of the first socket.
        boost::asio::steady_timer reactor_now(*loops_.back());
    }
}

WorkerLoops::~WorkerLoops() {
    stop();
    // The loops refer to each other: the listener's pending accept on the
    // first holds a socket of a connection's loop, and a connection destroyed
    // with its loop may release the last hold on the service's state, which
    // posts to the first loop where the feed's tasks wait. So every loop's
    // pending handlers are destroyed while all of them still exist; a second
    // pass destroys what those destructions posted to loops already cleared.
    for (int pass = 0; pass < 2; ++pass) {
        for (auto loop = loops_.rbegin(); loop != loops_.rend(); ++loop) {
            (*loop)->shutdown();
        }
    }
    loops_.clear();
}

boost::asio::any_io_executor WorkerLoops::first() const {
    return loops_.front()->get_executor();
}

std::vector<boost::asio::any_io_executor> WorkerLoops::all() const {
    std::vector<boost::asio::any_io_executor> executors;
    for (const auto& loop : loops_) {
        executors.push_back(loop->get_executor());
    }
    return executors;
}

void WorkerLoops::start(bool leave_first) {
    for (std::size_t i = leave_first ? 1 : 0; i < loops_.size(); ++i) {
        boost::asio::io_context& loop = *loops_[i];
        threads_.emplace_back([&loop] { loop.run(); });
    }
}

void WorkerLoops::run_first() {
    loops_.front()->run();
}

void WorkerLoops::stop_soon() {
    for (const auto& loop : loops_) {
        loop->stop();
    }
}

void WorkerLoops::stop() {
    work_.clear();
    for (const auto& loop : loops_) {
        loop->stop();
    }
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
}

}  // namespace live
