// A broadcast channel: one stream of items read by many receivers.
//
// Items live in a ring of a fixed number of slots. A send never waits: it
// stores the item in the next slot, overwriting the oldest item when the ring
// is full, whether or not every receiver has read it. Each receiver keeps only
// its read position, so a send costs the same for one receiver as for ten
// thousand, plus the waking of the receivers that wait for it. Receivers get
// copies of the stored item: with T = std::shared_ptr<const X> the item itself
// is shared, never copied per receiver.
//
// A receiver that fell more than the capacity behind gets a Lagged notice with
// the number of items it lost; its next receive yields the oldest item still
// held. Once no sender is left, or a sender closed the channel, a receiver
// that has read everything held receives Closed.
//
// This header is free of Asio; the asynchronous receive for coroutines and
// other completion handlers is in broadcast/async_receiver.hpp.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace broadcast {

// The receiver fell behind: `lost` items were overwritten before it read them.
struct Lagged {
    std::uint64_t lost = 0;
    friend bool operator==(const Lagged&, const Lagged&) = default;
};

// No sender is left and the receiver has read every item still held.
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};

// The outcome of one receive.
template <class T>
using Received = std::variant<T, Lagged, Closed>;

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class LocalCopy;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

namespace detail {

template <class T>
class Channel;
template <class T>
class Subscription;

// A receive that waits for the next send. The asynchronous layer implements
// it; the channel only links it to a subscription and completes it.
template <class T>
class Waiter {
  public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Delivers the outcome. Called once, outside the channel's lock, from the
    // thread that sent, closed or cancelled; must not run the waiting party
    // inline. The waiter may delete itself.
    virtual void complete(Received<T>&& result) noexcept = 0;
    // The receive was withdrawn (cancelled, or its receiver released) before
    // any item reached it. Same calling rules as complete().
    virtual void abort() noexcept = 0;

  protected:
    ~Waiter() = default;

  private:
    friend class Channel<T>;
    // Set under the lock for waiters woken together, completed after unlocking.
    Waiter* next_woken_ = nullptr;
    std::optional<Received<T>> result_;
};

enum class WaitOutcome { ready, waiting, busy, released };

// State shared by all senders and receivers of one channel. Every member is
// guarded by mutex_, including the fields of the subscriptions.
template <class T>
class Channel {
    // Copies are made under the lock for every receiver; one that could throw
    // would leave a receiver that has neither its item nor its place.
    static_assert(std::is_nothrow_copy_constructible_v<T> &&
                      std::is_nothrow_move_constructible_v<T>,
                  "broadcast items are shared handles, such as std::shared_ptr<const X>");

  public:
    explicit Channel(std::size_t capacity) : ring_(capacity) {
        if (capacity == 0) {
            throw std::invalid_argument("a broadcast channel needs at least one slot");
        }
    }

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    ~Channel() { assert(waiting_ == nullptr); }

    std::optional<std::size_t> send(T item) {
        // Items leave the ring (the evicted one) and the function (a discarded
        // one) only after the lock is released: destroying the last reference
        // to a large document must not hold up every receiver.
        std::optional<T> evicted;
        Waiter<T>* woken = nullptr;
        std::size_t receivers = 0;
        {
            std::lock_guard lock(mutex_);
            receivers = receivers_;
            if (receivers == 0 || closed_) {
                return std::nullopt;
            }
            std::optional<T>& slot = ring_[tail_ % ring_.size()];
            evicted.swap(slot);
            slot.emplace(std::move(item));
            ++tail_;
            changes_.fetch_add(1, std::memory_order_relaxed);
            // A waiting receiver had read everything, so the new item is its next.
            woken = take_waiters([&](Subscription<T>& s) {
                s.next_.store(tail_, std::memory_order_relaxed);
                return Received<T>(std::in_place_index<0>, *slot);
            });
        }
        complete_all(woken);
        return receivers;
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void remove_sender() {
        Waiter<T>* woken = nullptr;
        {
            std::lock_guard lock(mutex_);
            assert(senders_ > 0);
            if (--senders_ > 0) {
                return;
            }
            woken = close_locked();
        }
        complete_all(woken);
    }

    void close() {
        Waiter<T>* woken = nullptr;
        {
            std::lock_guard lock(mutex_);
            woken = close_locked();
        }
        complete_all(woken);
    }

    // Counts the subscription in; it reads from the next item sent on.
    void subscribe(Subscription<T>& s) {
        std::lock_guard lock(mutex_);
        ++receivers_;
        s.subscribed_ = true;
        s.next_.store(tail_, std::memory_order_relaxed);
    }

    // Counts the subscription out at once and withdraws its pending receive.
    void unsubscribe(Subscription<T>& s) noexcept {
        Waiter<T>* withdrawn = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (!s.subscribed_) {
                return;
            }
            s.subscribed_ = false;
            --receivers_;
            withdrawn = unlink_waiter(s);
        }
        if (withdrawn != nullptr) {
            withdrawn->abort();
        }
    }

    std::size_t receiver_count() {
        std::lock_guard lock(mutex_);
        return receivers_;
    }

    void skip_held(Subscription<T>& s) {
        std::lock_guard lock(mutex_);
        s.next_.store(tail_, std::memory_order_relaxed);
    }

    // Sends and the close so far. It changes after the item or the close is
    // in place; a reader that saw a count has the items up to it once it
    // takes the lock.
    [[nodiscard]] std::uint64_t changes() const noexcept {
        return changes_.load(std::memory_order_relaxed);
    }

    // Under the lock: take(position, item) for every item held from position
    // `from` on, oldest first; gives the position of the next item sent and
    // whether the channel is closed.
    template <class Take>
    std::pair<std::uint64_t, bool> copy_held(std::uint64_t from, Take&& take) {
        std::lock_guard lock(mutex_);
        const std::uint64_t oldest = tail_ > ring_.size() ? tail_ - ring_.size() : 0;
        for (std::uint64_t p = from > oldest ? from : oldest; p < tail_; ++p) {
            take(p, *ring_[p % ring_.size()]);
        }
        return {tail_, closed_};
    }

    [[nodiscard]] std::size_t capacity() const noexcept { return ring_.size(); }

    // Nothing when no outcome is ready, or when the subscription was released.
    std::optional<Received<T>> try_receive(Subscription<T>& s) {
        std::lock_guard lock(mutex_);
        if (!s.subscribed_) {
            return std::nullopt;
        }
        return next_for(s);
    }

    // Either the outcome is ready now (returned in `result`), or `waiter` is
    // linked and will be completed by a send, the close or a withdrawal.
    // `busy`: another receive of this subscription is already waiting.
    WaitOutcome receive_or_wait(Subscription<T>& s, Waiter<T>& waiter,
                                std::optional<Received<T>>& result) {
        std::lock_guard lock(mutex_);
        if (!s.subscribed_) {
            return WaitOutcome::released;
        }
        result = next_for(s);
        if (result) {
            return WaitOutcome::ready;
        }
        if (s.waiter_ != nullptr) {
            return WaitOutcome::busy;
        }
        s.waiter_ = &waiter;
        s.next_waiting_ = waiting_;
        s.prev_waiting_ = nullptr;
        if (waiting_ != nullptr) {
            waiting_->prev_waiting_ = &s;
        }
        waiting_ = &s;
        return WaitOutcome::waiting;
    }

    // Withdraws `waiter` if it still waits on `s`; does nothing when a send or
    // the close has already taken it.
    void cancel_wait(Subscription<T>& s, Waiter<T>& waiter) noexcept {
        {
            std::lock_guard lock(mutex_);
            if (s.waiter_ != &waiter) {
                return;
            }
            unlink_waiter(s);
        }
        waiter.abort();
    }

  private:
    std::optional<Received<T>> next_for(Subscription<T>& s) {
        const std::uint64_t oldest = tail_ > ring_.size() ? tail_ - ring_.size() : 0;
        const std::uint64_t next = s.next_.load(std::memory_order_relaxed);
        if (next < oldest) {
            s.next_.store(oldest, std::memory_order_relaxed);
            return Received<T>(Lagged{oldest - next});
        }
        if (next < tail_) {
            const std::optional<T>& slot = ring_[next % ring_.size()];
            s.next_.store(next + 1, std::memory_order_relaxed);
            return Received<T>(std::in_place_index<0>, *slot);
        }
        if (closed_) {
            return Received<T>(Closed{});
        }
        return std::nullopt;
    }

    Waiter<T>* unlink_waiter(Subscription<T>& s) noexcept {
        Waiter<T>* waiter = std::exchange(s.waiter_, nullptr);
        if (waiter == nullptr) {
            return nullptr;
        }
        if (s.prev_waiting_ != nullptr) {
            s.prev_waiting_->next_waiting_ = s.next_waiting_;
        } else {
            waiting_ = s.next_waiting_;
        }
        if (s.next_waiting_ != nullptr) {
            s.next_waiting_->prev_waiting_ = s.prev_waiting_;
        }
        s.prev_waiting_ = s.next_waiting_ = nullptr;
        return waiter;
    }

    Waiter<T>* close_locked() {
        if (closed_) {
            return nullptr;
        }
        closed_ = true;
        changes_.fetch_add(1, std::memory_order_relaxed);
        return take_waiters([](Subscription<T>&) { return Received<T>(Closed{}); });
    }

    // Empties the waiting list, giving each waiter its outcome; returns them
    // chained for completion after unlocking.
    template <class Outcome>
    Waiter<T>* take_waiters(Outcome outcome) {
        Waiter<T>* woken = nullptr;
        Subscription<T>* s = std::exchange(waiting_, nullptr);
        while (s != nullptr) {
            Subscription<T>* next = s->next_waiting_;
            Waiter<T>* waiter = std::exchange(s->waiter_, nullptr);
            waiter->result_.emplace(outcome(*s));
            waiter->next_woken_ = woken;
            woken = waiter;
            s->prev_waiting_ = s->next_waiting_ = nullptr;
            s = next;
        }
        return woken;
    }

    static void complete_all(Waiter<T>* woken) noexcept {
        while (woken != nullptr) {
            Waiter<T>* next = woken->next_woken_;
            Received<T> result = std::move(*woken->result_);
            woken->result_.reset();
            woken->complete(std::move(result));
            woken = next;
        }
    }

    std::mutex mutex_;
    std::vector<std::optional<T>> ring_;
    std::uint64_t tail_ = 0;  // position of the next item sent; item p is in slot p % size
    std::size_t senders_ = 0;
    std::size_t receivers_ = 0;
    bool closed_ = false;
    Subscription<T>* waiting_ = nullptr;  // subscriptions with a linked waiter
    std::atomic<std::uint64_t> changes_{0};
};

// The per-receiver record. It has a stable address, so a receiver can move
// while a receive is pending, and it is shared with that receive, which may
// outlive the receiver (see broadcast/async_receiver.hpp).
template <class T>
class Subscription {
  public:
    explicit Subscription(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {
        channel_->subscribe(*this);
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { unsubscribe(); }

    void unsubscribe() noexcept { channel_->unsubscribe(*this); }

    std::optional<Received<T>> try_receive() { return channel_->try_receive(*this); }

    WaitOutcome receive_or_wait(Waiter<T>& waiter, std::optional<Received<T>>& result) {
        return channel_->receive_or_wait(*this, waiter, result);
    }

    void cancel_wait(Waiter<T>& waiter) noexcept { channel_->cancel_wait(*this, waiter); }

    void skip_held() { channel_->skip_held(*this); }

  private:
    friend class Channel<T>;

    std::shared_ptr<Channel<T>> channel_;
    template <class U>
    friend class broadcast::LocalCopy;

    // Position of the next item to read. Changed under the channel's mutex,
    // or by the receiver's own thread while it has no receive waiting (a
    // LocalCopy read): atomic so that neither is a data race.
    std::atomic<std::uint64_t> next_{0};
    // Guarded by the channel's mutex.
    bool subscribed_ = false;
    Waiter<T>* waiter_ = nullptr;
    Subscription* prev_waiting_ = nullptr;
    Subscription* next_waiting_ = nullptr;
};

}  // namespace detail

// Reads the channel. Movable; releasing it unsubscribes at once (the receiver
// count falls immediately). One receive at a time per receiver.
template <class T>
class Receiver {
  public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            subscription_ = std::move(other.subscription_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // The next outcome if one is ready, nothing if the receiver has read
    // everything and the channel is still open. Never waits.
    [[nodiscard]] std::optional<Received<T>> try_receive() {
        assert(subscription_);
        return subscription_->try_receive();
    }

    // Moves the read position past every item the channel holds: the next
    // receive yields the next item sent, and no Lagged notice for what was
    // skipped. For a reader that has just caught up by other means (a fresh
    // copy of what the items built).
    void skip_held() {
        assert(subscription_);
        subscription_->skip_held();
    }

    // For the asynchronous receive.
    [[nodiscard]] const std::shared_ptr<detail::Subscription<T>>& subscription() const noexcept {
        return subscription_;
    }

  private:
    friend class Sender<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);

    explicit Receiver(std::shared_ptr<detail::Channel<T>> channel)
        : subscription_(std::make_shared<detail::Subscription<T>>(std::move(channel))) {}

    void release() noexcept {
        if (subscription_) {
            subscription_->unsubscribe();
            subscription_.reset();
        }
    }

    std::shared_ptr<detail::Subscription<T>> subscription_;
};

// Writes the channel. Copyable; the channel closes when the last sender is
// released. Every member may be called from any thread.
template <class T>
class Sender {
  public:
    Sender(const Sender& other) : channel_(other.channel_) {
        if (channel_) {
            channel_->add_sender();
        }
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            *this = Sender(other);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Stores the item for every current receiver and wakes those that wait;
    // never waits itself. Returns the number of receivers, or nothing when
    // there is none, in which case the item is discarded.
    std::optional<std::size_t> send(T item) {
        assert(channel_);
        return channel_->send(std::move(item));
    }

    // A new receiver that reads only the items sent after this call.
    [[nodiscard]] Receiver<T> subscribe() const {
        assert(channel_);
        return Receiver<T>(channel_);
    }

    [[nodiscard]] std::size_t receiver_count() const {
        assert(channel_);
        return channel_->receiver_count();
    }

    // Closes the channel for every sender: later sends are discarded, and each
    // receiver reads what is still held, then Closed.
    void close() {
        assert(channel_);
        channel_->close();
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    template <class U>
    friend class LocalCopy;

    explicit Sender(std::shared_ptr<detail::Channel<T>> channel) : channel_(std::move(channel)) {
        channel_->add_sender();
    }

    void release() noexcept {
        if (channel_) {
            channel_->remove_sender();
            channel_.reset();
        }
    }

    std::shared_ptr<detail::Channel<T>> channel_;
};

// A new channel of `capacity` slots (at least one), as its first sender and a
// receiver that reads every item from the first one on.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto channel = std::make_shared<detail::Channel<T>>(capacity);
    Receiver<T> receiver(channel);
    return {Sender<T>(std::move(channel)), std::move(receiver)};
}

}  // namespace broadcast
