#include "fleet/fleet_feed.hpp"

#include <future>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace live::fleet {

namespace asio = boost::asio;

FleetFeed::FleetFeed(const asio::any_io_executor& executor, std::function<void()> on_reconnect)
    : queue_(executor, fleet_feed_capacity), on_reconnect_(std::move(on_reconnect)) {}

bool FleetFeed::deliver(std::uint64_t generation, feed::FeedItem item) {
    Queued queued{generation, std::move(item)};
    // A failed try_send leaves its arguments as they were.
    if (queue_.try_send(boost::system::error_code(), std::move(queued))) {
        return true;
    }
    if (!queue_.is_open()) {
        return false;
    }
    // Full: wait for room.
    std::future<void> sent =
        queue_.async_send(boost::system::error_code(), std::move(queued), asio::use_future);
    try {
        sent.get();
        return true;
    } catch (const boost::system::system_error&) {
        return false;  // closed meanwhile
    }
}

asio::awaitable<std::optional<feed::FeedItem>> FleetFeed::next() {
    for (;;) {
        auto [error, queued] = co_await queue_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (error) {
            co_return std::nullopt;
        }
        if (queued.generation != generation_.load(std::memory_order_acquire)) {
            continue;
        }
        last_.store(queued.item.sequence, std::memory_order_release);
        if (std::holds_alternative<client::message::Initial>(*queued.item.message)) {
            last_initial_.store(queued.item.sequence, std::memory_order_release);
        }
        co_return std::move(queued.item);
    }
}

void FleetFeed::reconnect() noexcept {
    if (on_reconnect_) {
        on_reconnect_();
    }
}

void FleetFeed::close() {
    queue_.close();
}

}  // namespace live::fleet
