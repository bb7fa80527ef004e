/*
 * Gives parked streams their turns to write, on one loop. notify() posts deliver(), which visits
 * every parked stream when new data came, while a timer runs quiet_time_over() for streams that
 * have written nothing for `interval_`. Each turn calls ready() on its streams and then runs the
 * deferred work, so what several streams handed over can go out together. Streams and deferred
 * items are linked in by reference and stay owned by their users.
 */
#include "http/delivery/loop_fanout.hpp"

#include <cassert>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "http/fanout.hpp"

namespace live::http {

LoopFanout::LoopFanout(boost::asio::any_io_executor loop, Clock::duration interval)
    : loop_(std::move(loop)), interval_(interval), quiet_(loop_) {}

LoopFanout::~LoopFanout() {
    parked_.clear();
    deferred_.clear();
}

void LoopFanout::check_loop() noexcept {
#ifndef NDEBUG
    if (loop_thread_ == std::thread::id{}) {
        loop_thread_ = std::this_thread::get_id();
    }
    assert(loop_thread_ == std::this_thread::get_id() && "a fan-out is used on its loop only");
#endif
}

// Places the stream by its last write: with 10, 20 and 30 parked, 25 steps back past 30 and goes
// in after 20. The front is the one the timer waits for.
void LoopFanout::park(Parked& parked, Clock::time_point last_written) {
    check_loop();
    assert(!parked.is_linked() && "a stream is parked once");
    assert(current_ != &parked && "ready() does not park its own stream again");
    parked.last_written_ = last_written;
    // Usually the latest of all: the search from the back stops at once.
    auto at = parked_.end();
    while (at != parked_.begin() && std::prev(at)->last_written_ > last_written) {
        --at;
    }
    parked_.insert(at, parked);
    if (&parked_.front() == &parked) {
        // Lets arm() set the timer anew; moving the expiry cancels the pending wait, whose handler
        // then returns without touching `armed_`.
        armed_ = false;  // due before the one the timer waits for
    }
    arm();
}

void LoopFanout::written(Parked& parked) noexcept {
    assert(current_ == &parked && "written() comes from the stream's own ready()");
    parked.last_written_ = Clock::now();
    parked.written_now_ = true;
}

void LoopFanout::defer(Deferred& deferred) noexcept {
    assert(in_turn_ && "work is deferred to the end of a turn");
    // An item already waiting is not added twice, so many streams of one connection cost one
    // run().
    if (!deferred.is_linked()) {
        deferred_.push_back(deferred);
    }
}

void LoopFanout::again(Parked& parked) {
    check_loop();
    assert(current_ == nullptr && "again() does not come from a ready()");
    assert(parked.is_linked() && "again() is for a parked stream");
    parked.written_now_ = false;
    // Deferred work that calls this is still inside a turn: whatever ready() defers now is picked
    // up by the run_deferred() loop already going. Outside a turn, one is opened just for this
    // stream.
    if (in_turn_) {
        turn(parked);
        return;
    }
    in_turn_ = true;
    turn(parked);
    run_deferred();
}

// An exception from ready() ends the parking of this stream alone; the others still get their
// turns. The stream is unlinked before failed() hears of it.
void LoopFanout::turn(Parked& parked) noexcept {
    assert(current_ == nullptr && "one stream's ready() at a time");
    current_ = &parked;
    std::exception_ptr failure;
    try {
        parked.ready();
    } catch (...) {
        failure = std::current_exception();
    }
    current_ = nullptr;
    if (failure) {
        parked.unlink();
        parked.failed(std::move(failure));
    }
}

void LoopFanout::run_deferred() noexcept {
    while (!deferred_.empty()) {
        Deferred& deferred = deferred_.front();
        // Taken out before it runs, so run() may defer the same item again. If it does that and
        // then throws, the unlink below removes it.
        deferred_.pop_front();
        try {
            deferred.run();
        } catch (...) {
            deferred.unlink();
            deferred.failed(std::current_exception());
        }
    }
    in_turn_ = false;
}

// Calls made before the delivery starts collapse into one post. The posted handler holds a shared
// pointer, so the fan-out lives until it has run.
void LoopFanout::notify() {
    if (notified_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    boost::asio::post(loop_, [self = shared_from_this()] { self->deliver(); });
}

void LoopFanout::deliver() noexcept {
    check_loop();
    assert(!in_turn_ && "a turn is never re-entered");
    // Cleared before the bodies are read: data that arrives during the turn then posts another
    // delivery instead of being missed.
    notified_.store(false, std::memory_order_release);
    in_turn_ = true;
    // One turn for every stream parked now. Those that write go to the back,
    // in the order they wrote; the others keep their older places in front.
    List turns;
    // Only the streams parked at this moment are visited; one parked during the turn goes into
    // `parked_` and cannot prolong the loop.
    turns.swap(parked_);
    List unwritten;
    while (!turns.empty()) {
        Parked& parked = turns.front();
        turns.pop_front();
        parked.written_now_ = false;
        // Linked again before its turn, so that ready() can unpark it and is_linked() afterwards
        // tells whether it stayed.
        parked_.push_back(parked);
        turn(parked);
        if (parked.is_linked() && !parked.written_now_) {
            parked.unlink();
            unwritten.push_back(parked);
        }
    }
    parked_.splice(parked_.begin(), unwritten);
    run_deferred();
    arm();
}

void LoopFanout::quiet_time_over() noexcept {
    check_loop();
    assert(!in_turn_ && "a turn is never re-entered");
    const Clock::time_point now = Clock::now();
    in_turn_ = true;
    // With an interval of 15 s at time 100, a last write at 85 is due and one at 86 is not. Each
    // visited stream that stays parked ends up with a time of `now` or later, so with a positive
    // interval the loop ends.
    while (!parked_.empty() && parked_.front().last_written_ + interval_ <= now) {
        Parked& parked = parked_.front();
        parked.unlink();
        parked_.push_back(parked);
        parked.written_now_ = false;
        turn(parked);
        if (parked.is_linked() && !parked.written_now_) {
            // Its turn came and it had nothing to write: the next one comes
            // after another interval, not at once again.
            parked.last_written_ = now;
        }
    }
    run_deferred();
    arm();
}

// One wait at a time, for the front stream. If that stream has left or written since, the timer
// fires early, finds nothing due and is armed for the new front.
void LoopFanout::arm() {
    if (armed_ || parked_.empty()) {
        return;
    }
    armed_ = true;
    quiet_.expires_at(parked_.front().last_written_ + interval_);
    // A weak pointer, so that a waiting timer does not keep the fan-out alive.
    quiet_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || ec == boost::asio::error::operation_aborted) {
            return;  // gone, or cancelled with it
        }
        self->armed_ = false;
        self->quiet_time_over();
    });
}

std::shared_ptr<LoopFanout> make_loop_fanout(boost::asio::any_io_executor loop,
                                             std::chrono::steady_clock::duration quiet_interval) {
    // Must be owned by a shared pointer: notify() and arm() take pointers to themselves from it.
    return std::make_shared<LoopFanout>(std::move(loop), quiet_interval);
}

void notify(LoopFanout& fanout) {
    fanout.notify();
}

bool delivers_on(const LoopFanout& fanout, const boost::asio::any_io_executor& executor) {
    return fanout.loop() == executor;
}

}  // namespace live::http
