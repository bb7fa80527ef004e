// The fleet's stream as the sequencer's source: the messages that the NATS
// library's thread hands in, in the order of the stream, numbered and named
// by it.
//
// The fleet follows the stream anew now and then (from a snapshot, after a
// gap); each following has a generation, and only the items of the latest
// are handed on, so that a following that is ending cannot slip in a stale
// message.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "feed/feed_source.hpp"

namespace live::fleet {

inline constexpr std::size_t fleet_feed_capacity = 1024;

class FleetFeed final : public feed::FeedSource {
  public:
    // `on_reconnect`: the state could not apply a message; called on the
    // sequencer's executor.
    FleetFeed(const boost::asio::any_io_executor& executor, std::function<void()> on_reconnect);

    // From any thread but the executor's: an item of following `generation`.
    // Waits while the queue is full; false once the feed is closed. Several
    // deliverers take turns.
    bool deliver(std::uint64_t generation, feed::FeedItem item);
    // Items of earlier generations are dropped from now on. Gives the
    // sequence of the last item handed on: the new generation starts after
    // it (no item of an earlier one follows).
    std::uint64_t begin_generation(std::uint64_t generation);

    boost::asio::awaitable<std::optional<feed::FeedItem>> next() override;
    void reconnect() noexcept override;

    // next() ends once what is queued has been read; deliver() fails.
    void close();

    // The sequence of the item handed on last (0: none yet), and of the last
    // Initial among them.
    [[nodiscard]] std::uint64_t last_sequence() const noexcept {
        return last_.load(std::memory_order_acquire);
    }
    [[nodiscard]] std::uint64_t last_initial() const noexcept {
        return last_initial_.load(std::memory_order_acquire);
    }

  private:
    struct Queued {
        std::uint64_t generation;
        feed::FeedItem item;
    };
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Queued)> queue_;
    std::function<void()> on_reconnect_;
    // Signalled by each read and by close(): room for a waiting deliverer.
    std::mutex room_mutex_;
    std::condition_variable room_;
    // A wake-up missed between a failed send and the wait costs this much.
    static constexpr std::chrono::milliseconds room_recheck{5};
    // Under mutex_ when written: the generation handed on, and the sequence
    // of the item handed last; a generation begins between two items.
    std::mutex mutex_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> last_{0};
    std::atomic<std::uint64_t> last_initial_{0};
};

}  // namespace live::fleet
