// Delivery to many streams on one event loop at the cost of a send each.
//
// A streamed response whose body is fed by a shared source (the event stream)
// does not wait for its next chunk in a coroutine of its own. Once it has
// written everything it had, its connection parks it with the fan-out of its
// loop. When the source has news, the loop is woken once, and the fan-out has
// every parked stream write what is new at once, from the loop, with one
// non-blocking write each: no coroutine resumes and nothing is allocated. Only
// a stream whose socket is full (or whose body ended, or that must go) leaves
// the fan-out, and its connection's coroutine takes over.
//
// The fan-out also keeps each parked stream's quiet time: a stream that has
// written nothing for the interval is given its turn (a keep-alive, for the
// event stream). It keeps the parked streams in the order of their last
// write, so that the first one is always the next one due.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

namespace live::http {

class LoopFanout : public std::enable_shared_from_this<LoopFanout> {
  public:
    using Clock = std::chrono::steady_clock;

    // A stream parked with the fan-out; its connection implements it.
    class Parked : public boost::intrusive::list_base_hook<
                       boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
      public:
        Parked() = default;
        Parked(const Parked&) = delete;
        Parked& operator=(const Parked&) = delete;

        // The source may have news, or the stream's quiet time is over: write
        // what there is now, without waiting. Called on the loop, from the
        // fan-out; it may unpark (itself) or mark itself written.
        virtual void ready() noexcept = 0;

      protected:
        ~Parked() = default;

      private:
        friend class LoopFanout;
        Clock::time_point last_written_{};
        bool written_now_ = false;
    };

    // Work that the streams of a turn leave for its end, done once however
    // many of them asked: an HTTP/2 connection writes the frames of all its
    // streams together. Its owner implements it.
    class Deferred : public boost::intrusive::list_base_hook<
                         boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
      public:
        Deferred() = default;
        Deferred(const Deferred&) = delete;
        Deferred& operator=(const Deferred&) = delete;

        // At the end of the turn, on the loop. It may defer itself again.
        virtual void run() noexcept = 0;

      protected:
        ~Deferred() = default;
    };

    // `interval`: the quiet time after which a parked stream gets its turn.
    // Held by a shared pointer: what the loop has queued for it keeps it.
    LoopFanout(boost::asio::any_io_executor loop, Clock::duration interval);
    LoopFanout(const LoopFanout&) = delete;
    LoopFanout& operator=(const LoopFanout&) = delete;
    ~LoopFanout();

    [[nodiscard]] const boost::asio::any_io_executor& loop() const noexcept { return loop_; }

    // On the loop: parks a stream that last wrote at `last_written`, or takes
    // it out (a stream that is destroyed leaves by itself).
    void park(Parked& parked, Clock::time_point last_written);
    static void unpark(Parked& parked) noexcept { parked.unlink(); }

    // On the loop, from ready(): the stream has just written.
    void written(Parked& parked) noexcept;

    // On the loop, from ready(): `deferred` runs at the end of this turn
    // (once, however often it is deferred before then).
    void defer(Deferred& deferred);
    // Whether the fan-out is giving the parked streams their turn now, so
    // that what is deferred runs before the loop goes on.
    [[nodiscard]] bool in_turn() const noexcept { return in_turn_; }

    // From any thread: every parked stream gets ready() once, soon. A second
    // call before the loop has run the first adds nothing.
    void notify();

  private:
    using List = boost::intrusive::list<Parked, boost::intrusive::constant_time_size<false>>;
    using DeferredList =
        boost::intrusive::list<Deferred, boost::intrusive::constant_time_size<false>>;

    void deliver() noexcept;
    void run_deferred() noexcept;
    void arm();
    void quiet_time_over() noexcept;

    boost::asio::any_io_executor loop_;
    Clock::duration interval_;
    List parked_;  // by last write, the earliest first
    DeferredList deferred_;
    std::atomic<bool> notified_{false};
    boost::asio::steady_timer quiet_;
    bool armed_ = false;
    bool in_turn_ = false;
};

}  // namespace live::http
