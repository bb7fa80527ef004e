// The runtime's event loops: one io_context per worker thread. The feed and
// the listener run on the first; accepted connections are spread over all of
// them and stay on theirs, so a connection's handlers need no strand and an
// event reaches a connection with one handoff at most.
//
// Every thread is created with the loops, idle until start(): a thread that
// cannot be created fails the construction, where the entry reports that the
// runtime cannot be built, and never a later step.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace live {

class WorkerLoops {
  public:
    // Starts a thread that runs body, or throws std::system_error.
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

    // `count` loops, at least one, and a thread for each. Each loop keeps
    // running while it has nothing to do, until stop(). Throws when a loop
    // cannot be built (no descriptor left for its reactor, say) or a thread
    // cannot be started (std::system_error); the threads already started are
    // then joined. start_thread is std::thread's constructor unless a test
    // says otherwise.
    explicit WorkerLoops(unsigned count, const ThreadStarter& start_thread = start_std_thread);
    // Stops every loop, joins the threads, destroys every pending handler,
    // then the loops.
    ~WorkerLoops();
    WorkerLoops(const WorkerLoops&) = delete;
    WorkerLoops& operator=(const WorkerLoops&) = delete;

    // The first loop's executor: for the feed and the listener.
    [[nodiscard]] boost::asio::any_io_executor first() const;
    // Every loop's executor, for the connections.
    [[nodiscard]] std::vector<boost::asio::any_io_executor> all() const;

    // Runs each loop on its thread, the first one included unless
    // `leave_first` (the caller then runs it with run_first(), and the first
    // thread ends).
    void start(bool leave_first = false);
    // Runs the first loop on the calling thread until stop(); after
    // start(true).
    void run_first();
    // Stops every loop and joins the threads; idempotent.
    void stop();
    // Stops every loop without waiting for its thread: for a handler that
    // runs on one of them. stop() joins the threads later.
    void stop_soon();

    static std::thread start_std_thread(std::function<void()> body);

  private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    // An io_context whose pending handlers can be destroyed before the
    // context itself.
    class Loop : public boost::asio::io_context {
      public:
        Loop() : boost::asio::io_context(1) {}
        using boost::asio::io_context::shutdown;
    };

    // What each idle thread waits to be told.
    enum class Order : std::uint8_t { wait, run, leave };

    // The body of loop i's thread.
    void serve(std::size_t i);
    // Tells every thread still waiting `order`.
    void order_waiting(Order order);
    void join_threads();

    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<WorkGuard> work_;
    std::mutex mutex_;
    std::condition_variable ordered_;
    std::vector<Order> orders_;  // one per loop, under mutex_
    std::vector<std::thread> threads_;
};

}  // namespace live
