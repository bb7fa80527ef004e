// A copy of what a broadcast channel holds, for the receivers of one thread.
//
// Every receive on the channel takes its lock. Where many receivers run on
// one thread (the connections of an event loop) and all read each item as it
// comes, that is one lock per receiver and item, taken by every thread at
// the same moment. A LocalCopy takes the lock once per change of the channel
// and copies the new items; the receivers of its thread then read them from
// the copy, without the lock.
//
// A receive through the copy gives what Receiver::try_receive would: the
// next item, a Lagged notice, Closed, or nothing. A receiver that is further
// behind than the copy reaches reads from the channel itself. Use a copy, and
// the receivers read through it, on one thread only; a receiver read through
// it must have no asynchronous receive waiting meanwhile.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "broadcast/channel.hpp"

namespace broadcast {

template <class T>
class LocalCopy {
  public:
    explicit LocalCopy(const Sender<T>& sender)
        : channel_(sender.channel_), items_(channel_->capacity()) {}

    LocalCopy(const LocalCopy&) = delete;
    LocalCopy& operator=(const LocalCopy&) = delete;

    // The receiver's next outcome, if one is ready; never waits.
    [[nodiscard]] std::optional<Received<T>> try_receive(Receiver<T>& receiver) {
        assert(receiver.subscription());
        detail::Subscription<T>& s = *receiver.subscription();
        if (channel_->changes() != seen_changes_) {
            refresh();
        }
        const std::uint64_t next = s.next_.load(std::memory_order_relaxed);
        if (next < from_) {
            return s.try_receive();  // behind the copy: the channel tells how far
        }
        if (next < tail_) {
            s.next_.store(next + 1, std::memory_order_relaxed);
            return Received<T>(std::in_place_index<0>, *items_[next % items_.size()]);
        }
        if (closed_) {
            return Received<T>(Closed{});
        }
        return std::nullopt;
    }

  private:
    // One lock: the items sent since the last refresh, and the close.
    void refresh() {
        seen_changes_ = channel_->changes();
        const auto [tail, closed] =
            channel_->copy_held(tail_, [this](std::uint64_t position, const T& item) {
                items_[position % items_.size()] = item;
            });
        tail_ = tail;
        closed_ = closed;
        from_ = tail_ > items_.size() ? tail_ - items_.size() : 0;
    }

    std::shared_ptr<detail::Channel<T>> channel_;
    std::vector<std::optional<T>> items_;  // item p in slot p % size, for p in [from_, tail_)
    std::uint64_t from_ = 0;
    std::uint64_t tail_ = 0;
    bool closed_ = false;
    std::uint64_t seen_changes_ = 0;
};

}  // namespace broadcast
