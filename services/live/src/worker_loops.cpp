#include "worker_loops.hpp"

#include <boost/asio/steady_timer.hpp>

namespace live {

std::thread WorkerLoops::start_std_thread(std::function<void()> body) {
    return std::thread(std::move(body));
}

WorkerLoops::WorkerLoops(unsigned count, const ThreadStarter& start_thread) {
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
    orders_.assign(loops_.size(), Order::wait);
    try {
        for (std::size_t i = 0; i < loops_.size(); ++i) {
            threads_.push_back(start_thread([this, i] { serve(i); }));
        }
    } catch (...) {
        order_waiting(Order::leave);
        join_threads();
        throw;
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

void WorkerLoops::serve(std::size_t i) {
    Order order = Order::wait;
    {
        std::unique_lock lock(mutex_);
        ordered_.wait(lock, [this, i] { return orders_[i] != Order::wait; });
        order = orders_[i];
    }
    if (order == Order::run) {
        loops_[i]->run();
    }
}

void WorkerLoops::order_waiting(Order order) {
    {
        std::lock_guard lock(mutex_);
        for (Order& o : orders_) {
            if (o == Order::wait) {
                o = order;
            }
        }
    }
    ordered_.notify_all();
}

void WorkerLoops::start(bool leave_first) {
    if (leave_first) {
        std::lock_guard lock(mutex_);
        if (orders_.front() == Order::wait) {
            orders_.front() = Order::leave;
        }
    }
    order_waiting(Order::run);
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
    order_waiting(Order::leave);
    join_threads();
}

void WorkerLoops::join_threads() {
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
}

}  // namespace live
