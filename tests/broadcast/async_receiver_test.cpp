/*
 * Checks how an asynchronous receive on a broadcast channel completes, is cancelled and is
 * released. The first tests drive an io_context by hand: start_receive() records a completion, and
 * nothing is delivered until the context is polled, so the order of send, cancel and release is
 * exact. The later ones run coroutines on thread pools, where sends race with receives, timers and
 * subscriptions, and they check totals or exact sequences once the pool has been joined.
 */
#include "broadcast/async_receiver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace broadcast {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// What one receive delivered, and where it ran.
struct Completion {
    // A count rather than a flag, so that a handler called twice shows up.
    int calls = 0;
    error_code ec;
    std::optional<Received<int>> received;
    bool on_its_executor = false;
};

using Rx = AsyncReceiver<int>;

// Starts a receive that records into `out`. The handler has no executor of its
// own, so it must run on the receiver's, which is `ctx`'s.
void start_receive(asio::io_context& ctx, Rx& rx, Completion& out,
                   asio::cancellation_slot slot = {}) {
    // The default slot is not connected, so binding it changes nothing and one helper serves both
    // the plain and the cancellable receives.
    rx.async_receive(
        asio::bind_cancellation_slot(slot, [&ctx, &out](error_code ec, Received<int> r) {
            ++out.calls;
            out.ec = ec;
            out.received = r;
            out.on_its_executor = ctx.get_executor().running_in_this_thread();
        }));
}

// One way for a receive to be completed: by an item or by the close, each either before the
// receive starts or while it waits. The hooks take the optional so that a case can release the
// sender by resetting it.
struct WakeCase {
    std::string name;
    std::function<void(std::optional<Sender<int>>&)> before;  // before the receive starts
    std::function<void(std::optional<Sender<int>>&)> after;   // while it is pending
    Received<int> expected;
};

TEST(BroadcastReceiveTest, CompletesOnItsExecutorNeverInline) {
    auto send7 = [](std::optional<Sender<int>>& tx) { tx->send(7); };
    auto close = [](std::optional<Sender<int>>& tx) { tx.reset(); };
    auto nothing = [](std::optional<Sender<int>>&) {};
    const std::vector<WakeCase> cases = {
        {"item already held", send7, nothing, Received<int>(7)},
        {"item sent while waiting", nothing, send7, Received<int>(7)},
        {"channel already closed", close, nothing, Received<int>(Closed{})},
        {"channel closed while waiting", nothing, close, Received<int>(Closed{})},
    };
    for (const WakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        auto [sender, plain] = make_channel<int>(4);
        // This is the channel's one sender, so resetting it closes the channel.
        std::optional<Sender<int>> tx(std::move(sender));
        Rx rx(ctx.get_executor(), std::move(plain));
        Completion done;
        c.before(tx);
        start_receive(ctx, rx, done);
        c.after(tx);
        // Even when an item or the close is already there, the completion has to be posted: a
        // handler run inline could re-enter the caller.
        EXPECT_EQ(done.calls, 0) << "ran inside async_receive or inside the send";
        ctx.poll();
        EXPECT_EQ(done.calls, 1);
        EXPECT_FALSE(done.ec);
        EXPECT_EQ(done.received, c.expected);
        EXPECT_TRUE(done.on_its_executor);
    }
}

TEST(BroadcastReceiveTest, PendingReceiveKeepsItsContextRunning) {
    asio::io_context ctx;
    auto [tx, plain] = make_channel<int>(4);
    Rx rx(ctx.get_executor(), std::move(plain));
    Completion done;
    // The receive has to start before the thread does, because it is the only work the context
    // has; on an idle context run() returns at once.
    start_receive(ctx, rx, done);
    std::thread runner([&ctx] { ctx.run(); });
    // run() may return only after the completion; without counted work it
    // would return at once and the item below would never be handled.
    tx.send(1);
    runner.join();
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.received, std::optional<Received<int>>(1));
}

struct CancelCase {
    std::string name;
    asio::cancellation_type type;
    bool send_before_cancel;
};

// Whichever comes first, the send or the cancellation, decides the first receive. Cancelled first,
// it ends with operation_aborted and item 1 stays in the channel; sent first, it delivers item 1
// and the cancellation has no effect.
TEST(BroadcastReceiveTest, CancellationAbortsAPendingReceiveWithoutLosingItems) {
    const std::vector<CancelCase> cases = {
        {"terminal, then a send", asio::cancellation_type::terminal, false},
        {"partial, then a send", asio::cancellation_type::partial, false},
        {"total, then a send", asio::cancellation_type::total, false},
        {"a send, then terminal", asio::cancellation_type::terminal, true},
    };
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        auto [tx, plain] = make_channel<int>(4);
        Rx rx(ctx.get_executor(), std::move(plain));
        asio::cancellation_signal signal;
        Completion first;
        start_receive(ctx, rx, first, signal.slot());
        if (c.send_before_cancel) {
            tx.send(1);
            signal.emit(c.type);  // too late: the item is on its way
        } else {
            signal.emit(c.type);
            tx.send(1);
        }
        // Both the send and the cancellation have happened by now, so this poll delivers the one
        // outcome already decided between them.
        ctx.poll();
        ASSERT_EQ(first.calls, 1);
        if (c.send_before_cancel) {
            EXPECT_FALSE(first.ec);
            EXPECT_EQ(first.received, std::optional<Received<int>>(1));
        } else {
            EXPECT_EQ(first.ec, asio::error::operation_aborted);
        }

        // The next receive, through the same slot, gets the next item.
        tx.send(2);
        Completion second;
        start_receive(ctx, rx, second, signal.slot());
        ctx.restart();  // the first poll ran out of work
        ctx.poll();
        EXPECT_FALSE(second.ec);
        // After an aborted receive the second one gets 1, the item the first did not consume, and
        // 2 stays unread. After a delivered receive it gets 2.
        EXPECT_EQ(second.received, std::optional<Received<int>>(c.send_before_cancel ? 2 : 1));
    }
}

// Destroying a receiver has two effects at different times: the receiver count falls immediately,
// while the handler of its waiting receive is called with operation_aborted only when the context
// next runs.
TEST(BroadcastReceiveTest, ReleasingTheReceiverAbortsItsPendingReceive) {
    asio::io_context ctx;
    auto [tx, rx] = make_channel<int>(4);
    asio::cancellation_signal signal;
    Completion done;
    {
        Rx pending(ctx.get_executor(), tx.subscribe());
        start_receive(ctx, pending, done, signal.slot());
        // The two are the receiver made with the channel, which stays alive throughout, and the
        // pending one.
        EXPECT_EQ(tx.receiver_count(), 2u);
    }
    EXPECT_EQ(tx.receiver_count(), 1u) << "the count falls at once";
    // The send reaches the remaining receiver only, hence 1.
    EXPECT_EQ(tx.send(1), std::optional<std::size_t>(1));
    // The slot is still connected to an operation whose receiver has been destroyed, so a
    // cancellation arriving now must neither touch that receiver nor complete the handler a second
    // time.
    signal.emit(asio::cancellation_type::terminal);  // the receiver is gone, the op not yet
    ctx.poll();
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.ec, asio::error::operation_aborted);
}

// A receiver holds one waiting receive at a time. The second attempt gets in_progress through its
// handler, and the first keeps waiting and still receives the item.
TEST(BroadcastReceiveTest, SecondReceiveWhileOneWaitsIsRefused) {
    asio::io_context ctx;
    auto [tx, plain] = make_channel<int>(4);
    Rx rx(ctx.get_executor(), std::move(plain));
    Completion first;
    Completion second;
    start_receive(ctx, rx, first);
    start_receive(ctx, rx, second);
    tx.send(1);
    ctx.poll();
    EXPECT_EQ(second.ec, asio::error::in_progress);
    EXPECT_FALSE(first.ec);
    EXPECT_EQ(first.received, std::optional<Received<int>>(1));
}

// A deferred operation does nothing until it is launched, so its receiver can be destroyed in
// between. The launch must then report operation_aborted rather than reach for the destroyed
// receiver.
TEST(BroadcastReceiveTest, DeferredReceiveStartedAfterReleaseIsAborted) {
    asio::io_context ctx;
    auto [tx, rx] = make_channel<int>(4);
    std::optional<Rx> later(std::in_place, ctx.get_executor(), tx.subscribe());
    auto operation = later->async_receive(asio::deferred);
    later.reset();
    tx.send(1);
    error_code result;
    // This call launches the receive, after the receiver has gone and the item has been sent.
    std::move(operation)([&](error_code ec, Received<int>) { result = ec; });
    ctx.poll();
    EXPECT_EQ(result, asio::error::operation_aborted);
}

// An SSE-like consumer: owns its receiver and reads until its wait is
// cancelled or the channel closes.
asio::awaitable<void> consume(Receiver<int> receiver, std::shared_ptr<std::vector<int>> seen) {
    Rx rx(co_await asio::this_coro::executor, std::move(receiver));
    for (;;) {
        // With as_tuple an error comes back as a value instead of an exception, so a cancelled
        // wait leaves through the co_return below and destroys the receiver on the way.
        auto [ec, received] = co_await rx.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec || std::holds_alternative<Closed>(received)) {
            co_return;
        }
        if (const int* item = std::get_if<int>(&received)) {
            seen->push_back(*item);
        }
    }
}

TEST(BroadcastReceiveTest, CancelledCoroutineReleasesItsReceiver) {
    asio::io_context ctx;
    auto [tx, rx] = make_channel<int>(4);
    auto seen = std::make_shared<std::vector<int>>();
    asio::cancellation_signal signal;
    bool ended = false;
    // A slot bound to the completion handler of co_spawn is passed on to whatever the coroutine is
    // waiting for, so emitting the signal cancels the receive inside consume().
    asio::co_spawn(ctx, consume(tx.subscribe(), seen),
                   asio::bind_cancellation_slot(signal.slot(),
                                                [&ended](std::exception_ptr) { ended = true; }));
    ctx.poll();
    EXPECT_EQ(tx.receiver_count(), 2u);
    tx.send(1);
    tx.send(2);
    ctx.poll();
    EXPECT_EQ(*seen, (std::vector<int>{1, 2}));

    signal.emit(asio::cancellation_type::terminal);
    ctx.poll();
    EXPECT_TRUE(ended);
    EXPECT_EQ(tx.receiver_count(), 1u);
    // poll() marks the context stopped when it runs out of work, so a leaked pending operation
    // would make this false.
    EXPECT_TRUE(ctx.stopped()) << "no work may be left behind";
}

// Reads the whole stream, checking order; counts what it received and lost.
asio::awaitable<void> follow(Receiver<int> receiver, std::shared_ptr<std::atomic<long>> total,
                             std::shared_ptr<std::atomic<int>> faults) {
    Rx rx(co_await asio::this_coro::executor, std::move(receiver));
    // Items start at 0, so -1 lets the first one pass the order check.
    int last = -1;
    long count = 0;
    for (;;) {
        Received<int> received = co_await rx.async_receive(asio::use_awaitable);
        if (const int* item = std::get_if<int>(&received)) {
            // Items must strictly increase, which catches repeats as well as reordering. Gaps are
            // allowed here, since a lag may skip items.
            if (*item <= last) {
                ++*faults;
            }
            last = *item;
            ++count;
        } else if (const Lagged* lag = std::get_if<Lagged>(&received)) {
            // Lost items count as accounted for. A follower told of 10 lost items that then reads
            // the other 290 of 300 still adds up to 300.
            count += static_cast<long>(lag->lost);
        } else {
            break;
        }
    }
    *total += count;
}

// The ring holds 32 of the 300 items, so slow followers may lag; how many do varies from run to
// run. The sum does not: 64 followers times 300 items is 19200, received and lost together.
TEST(BroadcastReceiveTest, ManyReceiversOnSeveralThreadsAreWokenBySends) {
    constexpr int receivers = 64;
    constexpr int items = 300;
    asio::thread_pool pool(4);
    auto [tx, rx] = make_channel<int>(32);
    auto total = std::make_shared<std::atomic<long>>(0);
    auto faults = std::make_shared<std::atomic<int>>(0);
    // Every subscription is made here, before the first send, so each follower is due all the
    // items even if its coroutine starts late.
    for (int i = 0; i < receivers; ++i) {
        // Half on strands, half straight on the pool.
        if (i % 2 == 0) {
            asio::co_spawn(asio::make_strand(pool), follow(tx.subscribe(), total, faults),
                           asio::detached);
        } else {
            asio::co_spawn(pool, follow(tx.subscribe(), total, faults), asio::detached);
        }
    }
    for (int i = 0; i < items; ++i) {
        tx.send(i);
        if (i % 8 == 0) {
            std::this_thread::yield();
        }
    }
    { auto closing = std::move(tx); }
    pool.join();  // returns once every follower has seen Closed
    EXPECT_EQ(faults->load(), 0);
    EXPECT_EQ(total->load(), static_cast<long>(receivers) * items)
        << "each follower receives or is told about every item";
}

// Races every receive against a short timer, so that many receives are
// cancelled while items arrive from another thread. Both results are looked
// at: a receive may complete with an item even when the timer came first.
asio::awaitable<void> follow_with_cancellations(Receiver<int> receiver,
                                                std::shared_ptr<std::vector<int>> seen) {
    Rx rx(co_await asio::this_coro::executor, std::move(receiver));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The bound keeps the test finite should the channel never report its close.
    for (int round = 0; round < 1'000'000; ++round) {
        // The wait cycles through 0 to 19 microseconds, so the timer fires at varying points
        // around the arrival of an item.
        timer.expires_after(std::chrono::microseconds(round % 20));
        // wait_for_one() cancels the other operation once one has finished, but the group
        // completes only when both have. That is why the receive's own result is valid here
        // whichever came first.
        auto [order, receive_ec, received, timer_ec] =
            co_await asio::experimental::make_parallel_group(rx.async_receive(asio::deferred),
                                                             timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (receive_ec) {
            continue;  // cancelled by the timer
        }
        if (const int* item = std::get_if<int>(&received)) {
            seen->push_back(*item);
        } else {
            co_return;  // closed (a lag cannot happen: the ring holds every item)
        }
    }
}

TEST(BroadcastReceiveTest, CancellationRacingSendsLosesNothing) {
    constexpr int items = 2000;
    asio::thread_pool pool(2);
    // The ring has room for all 2000 items, so nothing can be overwritten and any gap in what was
    // seen is an item lost by a cancellation.
    auto [tx, rx] = make_channel<int>(items);
    auto seen = std::make_shared<std::vector<int>>();
    // A strand: the group's cancellation must not run beside its operations.
    asio::co_spawn(asio::make_strand(pool), follow_with_cancellations(std::move(rx), seen),
                   asio::detached);
    // The lambda owns the sender, so the channel closes when the thread is done with it. The
    // follower returns on that close, and pool.join() below depends on it.
    std::thread sender([tx = std::move(tx)]() mutable {
        for (int i = 0; i < items; ++i) {
            tx.send(i);
            std::this_thread::yield();
        }
    });
    sender.join();
    pool.join();
    std::vector<int> expected(items);
    for (int i = 0; i < items; ++i) {
        expected[i] = i;
    }
    // Exact equality catches a lost, a repeated and a reordered item alike.
    EXPECT_EQ(*seen, expected);
}

// Subscribes, waits briefly and lets go, over and over, while items flow.
asio::awaitable<void> churn(Sender<int> tx, int rounds) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int round = 0; round < rounds; ++round) {
        // A new receiver each round, destroyed at the end of it, whether its receive completed or
        // was cancelled.
        Rx rx(co_await asio::this_coro::executor, tx.subscribe());
        timer.expires_after(std::chrono::microseconds(round % 30));
        // The operator cancels the side that has not finished. As tuples, errors count as ordinary
        // results, so the first side to finish ends the wait.
        co_await (rx.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
}

// Eight coroutines of 300 rounds make 2400 short subscriptions while another thread sends. The
// receiver count at the end shows whether each of them was released.
TEST(BroadcastReceiveTest, SubscribersComingAndGoingWhileSending) {
    asio::thread_pool pool(3);
    auto [tx, rx] = make_channel<int>(8);
    for (int i = 0; i < 8; ++i) {
        asio::co_spawn(asio::make_strand(pool), churn(tx, 300), asio::detached);
    }
    // Ends the sender once the churning is over. Should it run out of items first, the timers
    // still end every round.
    std::atomic<bool> stop = false;
    std::thread sender([&stop, tx = tx]() mutable {
        for (int i = 0; i < 1'000'000 && !stop; ++i) {
            tx.send(i);
            std::this_thread::yield();
        }
    });
    pool.join();
    stop = true;
    sender.join();
    // Only the receiver made with the channel is left.
    EXPECT_EQ(tx.receiver_count(), 1u);
}

}  // namespace
}  // namespace broadcast
