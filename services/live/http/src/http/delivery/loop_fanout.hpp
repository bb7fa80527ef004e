// Delivery of streamed bodies to many clients on one event loop, at the cost
// of a send each.
//
// A streamed response whose body is fed by a shared source (the event stream)
// does not wait for its next chunk in a coroutine of its own. Once it has
// written everything it had, its connection parks it with the fan-out of its
// loop. When the source has news, the loop is woken once, and the fan-out
// gives every parked stream its turn: the stream writes what is new at once,
// from the loop, with one non-blocking write (HTTP/1.1, h1_parked_writer.hpp),
// or hands it to its HTTP/2 session, which writes the frames of all its
// streams together at the end of the turn (h2_parked_stream.hpp,
// h2_direct_write.cpp). No coroutine resumes and nothing is allocated. Only a
// stream whose socket is full (or whose body ended or failed, or whose HTTP/2
// window is shut) leaves the fan-out, and its connection's coroutine takes
// over. The fan-out also keeps each parked stream's quiet time: a stream that
// has written nothing for the interval is given its turn (a keep-alive, for
// the event stream).
//
// The rules of this module (checked by assertions in debug builds):
//
// 1. One loop. A fan-out, its parked streams and its deferred work are
//    touched only on the fan-out's loop; notify() alone may be called from
//    any thread (the sequencer's, after each published event).
// 2. Parked or awaited, never both. A body is either parked (linked here:
//    only the fan-out reads it, through ready()) or awaited (its connection's
//    coroutine reads it with poll() or next() and writes what it gets), never
//    both at once: the coroutine parks the body only when it has nothing to
//    write and reads it again only after it has left the fan-out.
// 3. Who calls ready(). Only the fan-out, in a turn: deliver() (news),
//    quiet_time_over() (a quiet stream's keep-alive), or again() (an HTTP/2
//    session following up on a chunk it has just sent, from produce(): in
//    the turn's deferred work, or in its writer's own time, when again()
//    makes a turn of its own). One stream's ready() at a time; it is never
//    re-entered.
// 4. What ready() may do: write (then mark itself written()), leave the
//    fan-out (unpark itself) and wake its own coroutine, defer work to the end
//    of the turn. It may not park or unpark another stream, nor destroy
//    anything. Deferred work (run()) may give the streams of its own
//    connection another turn through again(); that ready() may defer the
//    same work once more, which then runs again in the same turn.
// 5. A failure ends one stream. An exception from ready() or run() is caught
//    here, once: the stream is unparked and failed() hands the failure to its
//    coroutine, which ends that response (the HTTP/1.1 connection closes
//    without its last chunk, the HTTP/2 stream is reset); every other stream
//    goes on.
// 6. What a wake means. A stream's coroutine sleeps on a latched signal
//    (wake_signal.hpp) with one bit per meaning: the fan-out handed over
//    (socket full, body ended, failure), the client left, the HTTP/2 window
//    moved. A wake given before the coroutine waits is kept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <thread>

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
        // what there is now, without waiting (rules 3 and 4). It may throw:
        // the fan-out then unparks it and calls failed().
        virtual void ready() = 0;
        // ready() threw: hand the failure to the stream's coroutine.
        virtual void failed(std::exception_ptr failure) noexcept = 0;

        [[nodiscard]] bool parked() const noexcept { return is_linked(); }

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

        // At the end of the turn, on the loop. It may defer itself again,
        // and throw: the fan-out then calls failed().
        virtual void run() = 0;
        virtual void failed(std::exception_ptr failure) noexcept = 0;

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

    // From the stream's coroutine (rule 2): parks a stream that last wrote
    // at `last_written` and has nothing to write now. It leaves with
    // unpark(), from its ready() or its coroutine; a stream that is
    // destroyed leaves by itself.
    void park(Parked& parked, Clock::time_point last_written);
    static void unpark(Parked& parked) noexcept { parked.unlink(); }

    // From ready(): the stream has just written.
    void written(Parked& parked) noexcept;

    // From ready() or run(): `deferred` runs at the end of this turn (once,
    // however often it is deferred before then).
    void defer(Deferred& deferred) noexcept;
    // Whether a turn is on, so that what is deferred runs before the loop
    // goes on.
    [[nodiscard]] bool in_turn() const noexcept { return in_turn_; }

    // From an HTTP/2 session's produce(): another turn for one of its
    // streams, still parked (rules 3 and 4); a turn of its own when none is
    // on.
    void again(Parked& parked);

    // From any thread: every parked stream gets ready() once, soon. A second
    // call before the loop has run the first adds nothing.
    void notify();

  private:
    using List = boost::intrusive::list<Parked, boost::intrusive::constant_time_size<false>>;
    using DeferredList =
        boost::intrusive::list<Deferred, boost::intrusive::constant_time_size<false>>;

    void deliver() noexcept;
    void quiet_time_over() noexcept;
    // One stream's turn; the failure of its ready() ends that stream only.
    void turn(Parked& parked) noexcept;
    void run_deferred() noexcept;
    void arm();
    // Debug builds: the caller runs on the fan-out's loop (rule 1).
    void check_loop() noexcept;

    boost::asio::any_io_executor loop_;
    Clock::duration interval_;
    List parked_;  // by last write, the earliest first
    DeferredList deferred_;
    std::atomic<bool> notified_{false};
    boost::asio::steady_timer quiet_;
    bool armed_ = false;
    bool in_turn_ = false;
    Parked* current_ = nullptr;  // whose ready() runs
#ifndef NDEBUG
    std::thread::id loop_thread_{};
#endif
};

}  // namespace live::http
