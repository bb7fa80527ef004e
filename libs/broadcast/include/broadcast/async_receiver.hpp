// Asynchronous receive on a broadcast channel, for coroutines and any other
// Asio completion token. AsyncReceiver is an Asio I/O object: a
// receiver with the executor on which its completions run when the handler
// brings none of its own (as for a socket or a timer):
//
//   broadcast::AsyncReceiver<std::shared_ptr<const Item>> rx(co_await asio::this_coro::executor,
//                                                         tx.subscribe());
//   auto [ec, received] = co_await rx.async_receive(asio::as_tuple(asio::use_awaitable));
//
// Completion signature: void(boost::system::error_code, Received<T>). Without
// an error the result is an item, a Lagged notice or Closed; with an error it
// holds Closed and means nothing.
//
// - The handler runs through its associated executor, or the receiver's,
//   never inline: neither inside async_receive when an item is already there,
//   nor inside the send that wakes it. A pending receive keeps work counted on
//   that executor, so a run() does not return under it.
// - Per-operation cancellation (terminal, partial or total: none of them has a
//   side effect) completes a pending receive with operation_aborted. No item
//   is lost: an item sent before the cancellation took effect is delivered by
//   this receive (without error); anything later stays for the next receive.
//   As with every Asio operation, the signal is emitted from the executor the
//   handler runs on (its strand, when the caller runs on one).
// - Racing a receive against a timer (a keep-alive, say), look at both
//   results: in a wait-for-one parallel group the receive may have completed
//   with an item just as the timer won. The awaitable operator || returns the
//   winner's result only and would drop that item.
// - One receive at a time per receiver; a second one started while the first
//   waits completes with boost::asio::error::in_progress.
// - Destroying the receiver while a receive is pending: the usual way is to
//   keep the receiver in the coroutine frame and cancel the coroutine's wait;
//   it resumes with operation_aborted and the frame, receiver included, is
//   released afterwards. Destroying the receiver from elsewhere is also safe
//   for the channel: the count falls at once and the pending receive completes
//   with operation_aborted, but its coroutine must then not touch the receiver
//   again. If the executor's context is destroyed while a completion is
//   queued, the handler (and with it the coroutine frame and its receiver) is
//   destroyed without running, which releases the receiver normally.
// - Before the execution context of a waiting handler is destroyed, its
//   receive must complete: cancel it, release its receiver, or close the
//   channel by releasing every sender.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "broadcast/channel.hpp"

namespace broadcast {

namespace detail {

// One pending receive: the handler, work counted on its executor, and the
// subscription it waits on. Lives from the moment a receive has to wait until
// its completion runs on the handler's executor.
template <class T, class Handler, class IoExecutor>
class ReceiveOp final : public Waiter<T> {
  public:
    using Executor = boost::asio::associated_executor_t<Handler, IoExecutor>;
    using HandlerAllocator =
        boost::asio::associated_allocator_t<Handler, boost::asio::recycling_allocator<void>>;
    using Allocator =
        typename std::allocator_traits<HandlerAllocator>::template rebind_alloc<ReceiveOp>;

    static ReceiveOp* create(Handler handler, const IoExecutor& io_executor,
                             std::shared_ptr<Subscription<T>> subscription) {
        Allocator allocator(boost::asio::get_associated_allocator(
            handler, boost::asio::recycling_allocator<void>()));
        ReceiveOp* op = std::allocator_traits<Allocator>::allocate(allocator, 1);
        try {
            ::new (static_cast<void*>(op))
                ReceiveOp(std::move(handler), io_executor, std::move(subscription));
        } catch (...) {
            std::allocator_traits<Allocator>::deallocate(allocator, op, 1);
            throw;
        }
        return op;
    }

    Subscription<T>& subscription() const noexcept { return *subscription_; }

    // Registers for per-operation cancellation; before the op is linked, so
    // that a completion on another thread never races with the installation.
    void install_cancellation() {
        if (slot_.is_connected()) {
            slot_.template emplace<Cancel>(this);
            cancel_installed_ = true;
        }
    }

    void complete(Received<T>&& result) noexcept override {
        schedule(boost::system::error_code(), std::move(result));
    }

    void abort() noexcept override {
        schedule(boost::asio::error::operation_aborted, Received<T>(Closed{}));
    }

    void fail(boost::system::error_code ec) noexcept { schedule(ec, Received<T>(Closed{})); }

    // Frees the op and its handler.
    static void destroy(ReceiveOp* op) noexcept {
        Allocator allocator(op->allocator_);
        op->~ReceiveOp();
        std::allocator_traits<Allocator>::deallocate(allocator, op, 1);
    }

  private:
    struct Destroy {
        void operator()(ReceiveOp* op) const noexcept { ReceiveOp::destroy(op); }
    };
    using Owned = std::unique_ptr<ReceiveOp, Destroy>;

    // The queued completion. Destroyed without running (its context shut down
    // first), it still destroys the op and with it the handler.
    class Finish {
      public:
        using executor_type = Executor;
        using allocator_type = HandlerAllocator;

        Finish(Owned op, boost::system::error_code ec, Received<T> result)
            : op_(std::move(op)), ec_(ec), result_(std::move(result)) {}

        executor_type get_executor() const noexcept { return op_->work_.get_executor(); }
        allocator_type get_allocator() const noexcept { return op_->allocator_; }

        void operator()() {
            Handler handler(std::move(op_->handler_));
            // Free the op (and clear its cancellation slot) before the upcall,
            // so that the handler may start the next receive at once.
            op_.reset();
            std::move(handler)(ec_, std::move(result_));
        }

      private:
        Owned op_;
        boost::system::error_code ec_;
        Received<T> result_;
    };

    // Lives in the handler's cancellation slot, which is cleared before the op
    // is freed, so the pointer is valid whenever the slot can invoke it.
    struct Cancel {
        // A constructor, not an aggregate: the slot constructs it from its
        // arguments with parentheses, which clang 14 does not allow for aggregates.
        explicit Cancel(ReceiveOp* op_) noexcept : op(op_) {}

        ReceiveOp* op;
        void operator()(boost::asio::cancellation_type type) const noexcept {
            if ((type & boost::asio::cancellation_type::all) !=
                boost::asio::cancellation_type::none) {
                op->subscription_->cancel_wait(*op);
            }
        }
    };

    ReceiveOp(Handler handler, const IoExecutor& io_executor,
              std::shared_ptr<Subscription<T>> subscription)
        : allocator_(boost::asio::get_associated_allocator(
              handler, boost::asio::recycling_allocator<void>())),
          handler_(std::move(handler)),
          work_(boost::asio::make_work_guard(
              boost::asio::get_associated_executor(handler_, io_executor))),
          slot_(boost::asio::get_associated_cancellation_slot(handler_)),
          subscription_(std::move(subscription)) {}

    ~ReceiveOp() {
        if (cancel_installed_) {
            slot_.clear();
        }
    }

    void schedule(boost::system::error_code ec, Received<T> result) noexcept {
        boost::asio::post(Finish(Owned(this), ec, std::move(result)));
    }

    // Kept apart from the handler, which is moved out before the op is freed.
    [[no_unique_address]] HandlerAllocator allocator_;
    Handler handler_;
    boost::asio::executor_work_guard<Executor> work_;
    boost::asio::associated_cancellation_slot_t<Handler> slot_;
    bool cancel_installed_ = false;
    std::shared_ptr<Subscription<T>> subscription_;
};

template <class T, class IoExecutor>
class InitiateReceive {
  public:
    using executor_type = IoExecutor;

    explicit InitiateReceive(const IoExecutor& io_executor) : io_executor_(io_executor) {}

    executor_type get_executor() const noexcept { return io_executor_; }

    template <class Handler>
    void operator()(Handler&& handler, std::shared_ptr<Subscription<T>> subscription) const {
        using Op = ReceiveOp<T, std::decay_t<Handler>, IoExecutor>;
        // The common case for a busy receiver: no op to allocate, no waiting.
        if (std::optional<Received<T>> ready = subscription->try_receive()) {
            auto executor = boost::asio::get_associated_executor(handler, io_executor_);
            boost::asio::post(executor,
                              boost::asio::append(std::forward<Handler>(handler),
                                                  boost::system::error_code(), std::move(*ready)));
            return;
        }
        Op* op = Op::create(std::forward<Handler>(handler), io_executor_, std::move(subscription));
        try {
            op->install_cancellation();
        } catch (...) {
            Op::destroy(op);
            throw;
        }
        std::optional<Received<T>> result;
        switch (op->subscription().receive_or_wait(*op, result)) {
            case WaitOutcome::waiting:
                break;
            case WaitOutcome::ready:
                op->complete(std::move(*result));
                break;
            case WaitOutcome::busy:
                op->fail(boost::asio::error::in_progress);
                break;
            case WaitOutcome::released:
                op->abort();
                break;
        }
    }

  private:
    IoExecutor io_executor_;
};

}  // namespace detail

// A broadcast receiver with an executor. Movable; releasing it releases the
// receiver (the receiver count falls at once).
template <class T, class Executor = boost::asio::any_io_executor>
class AsyncReceiver {
  public:
    using executor_type = Executor;

    AsyncReceiver(const executor_type& executor, Receiver<T> receiver)
        : executor_(executor), receiver_(std::move(receiver)) {}

    [[nodiscard]] executor_type get_executor() const noexcept { return executor_; }

    // The receiver itself, for what it offers besides receiving.
    [[nodiscard]] Receiver<T>& receiver() noexcept { return receiver_; }

    // The next outcome if one is ready; never waits.
    [[nodiscard]] std::optional<Received<T>> try_receive() { return receiver_.try_receive(); }

    // Receives the next outcome; see the top of this file. With a deferred
    // token the operation may start later; if the receiver has been released
    // by then, it completes with operation_aborted.
    template <class CompletionToken>
    auto async_receive(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken,
                                           void(boost::system::error_code, Received<T>)>(
            detail::InitiateReceive<T, Executor>(executor_), token, receiver_.subscription());
    }

  private:
    Executor executor_;
    Receiver<T> receiver_;
};

}  // namespace broadcast
