// The runtime's event loops: one io_context per worker thread. The feed and
// the listener run on the first; accepted connections are spread over all of
// them and stay on theirs, so a connection's handlers need no strand and an
// event reaches a connection with one handoff at most.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace live {

class WorkerLoops {
  public:
    // `count` loops, at least one. Each keeps running while it has nothing
    // to do, until stop(). Throws when a loop cannot be built (no descriptor
    // left for its reactor, say).
    explicit WorkerLoops(unsigned count);
    // Stops every loop, joins the threads that start() began, destroys every
    // pending handler, then the loops.
    ~WorkerLoops();
    WorkerLoops(const WorkerLoops&) = delete;
    WorkerLoops& operator=(const WorkerLoops&) = delete;

    // The first loop's executor: for the feed and the listener.
    [[nodiscard]] boost::asio::any_io_executor first() const;
    // Every loop's executor, for the connections.
    [[nodiscard]] std::vector<boost::asio::any_io_executor> all() const;

    // Runs each loop on a thread of its own, the first one included unless
    // `leave_first` (the caller then runs it with run_first()).
    void start(bool leave_first = false);
    // Runs the first loop on the calling thread until stop().
    void run_first();
    // Stops every loop and joins the threads; idempotent.
    void stop();
    // Stops every loop without waiting for its thread: for a handler that
    // runs on one of them. stop() joins the threads later.
    void stop_soon();

  private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    // An io_context whose pending handlers can be destroyed before the
    // context itself.
    class Loop : public boost::asio::io_context {
      public:
        Loop() : boost::asio::io_context(1) {}
        using boost::asio::io_context::shutdown;
    };

    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<WorkGuard> work_;
    std::vector<std::thread> threads_;
};

}  // namespace live
