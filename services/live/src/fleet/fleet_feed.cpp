#include "fleet/fleet_feed.hpp"

#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace live::fleet {

namespace asio = boost::asio;

FleetFeed::FleetFeed(const asio::any_io_executor& executor, std::function<void()> on_reconnect)
    : queue_(executor, fleet_feed_capacity), on_reconnect_(std::move(on_reconnect)) {}

bool FleetFeed::deliver(std::uint64_t generation, feed::FeedItem item) {
    const Queued queued{generation, std::move(item)};
    // Sent as a copy (a pointer and an id), so that a failed try is simply
    // made again. While the queue is full, the deliverer waits for a read
    // (which signals room) without needing the reader's executor to run.
    std::unique_lock lock(room_mutex_);
    for (;;) {
        if (queue_.try_send(boost::system::error_code(), queued)) {
            return true;
        }
        if (!queue_.is_open()) {
            return false;
        }
        room_.wait_for(lock, room_recheck);
    }
}

asio::awaitable<std::optional<feed::FeedItem>> FleetFeed::next() {
    for (;;) {
        auto [error, queued] = co_await queue_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (error) {
            co_return std::nullopt;
        }
        {
            std::lock_guard lock(mutex_);
            if (queued.generation != generation_.load(std::memory_order_relaxed)) {
                continue;
            }
            last_.store(queued.item.sequence, std::memory_order_release);
        }
        if (std::holds_alternative<client::message::Initial>(*queued.item.message)) {
            last_initial_.store(queued.item.sequence, std::memory_order_release);
        }
        room_.notify_one();
        co_return std::move(queued.item);
    }
}

std::uint64_t FleetFeed::begin_generation(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    generation_.store(generation, std::memory_order_relaxed);
    return last_.load(std::memory_order_relaxed);
}

void FleetFeed::reconnect() noexcept {
    if (on_reconnect_) {
        on_reconnect_();
    }
}

void FleetFeed::close() {
    queue_.close();
    room_.notify_all();
}

}  // namespace live::fleet
