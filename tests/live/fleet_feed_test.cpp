// The fleet's stream as the sequencer reads it: items in order, those of a
// following that has been replaced dropped, and the point a new following
// goes on from exact however the two interleave.
#include "fleet/fleet_feed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace live::fleet {
namespace {

namespace asio = boost::asio;

feed::FeedItem item(std::uint64_t sequence, bool initial = false) {
    client::Message message = client::message::Updates{};
    if (initial) {
        message = client::message::Initial{data::Object{}};
    }
    return {std::make_shared<const client::Message>(std::move(message)), sequence,
            "e-" + std::to_string(sequence)};
}

// Reads `count` items, or fewer once the feed has closed.
std::vector<std::uint64_t> read(asio::io_context& context, FleetFeed& feed, std::size_t count) {
    auto reading = asio::co_spawn(
        context,
        [&feed, count]() -> asio::awaitable<std::vector<std::uint64_t>> {
            std::vector<std::uint64_t> sequences;
            while (sequences.size() < count) {
                std::optional<feed::FeedItem> next = co_await feed.next();
                if (!next) {
                    break;
                }
                sequences.push_back(next->sequence);
            }
            co_return sequences;
        },
        asio::use_future);
    context.restart();
    context.run();
    return reading.get();
}

TEST(FleetFeedTest, ItemsOfAReplacedFollowingAreDroppedAndTheNewOneGoesOnFromTheLastHanded) {
    asio::io_context context;
    FleetFeed feed(context.get_executor(), nullptr);
    feed.begin_generation(1);
    for (std::uint64_t s = 1; s <= 5; ++s) {
        ASSERT_TRUE(feed.deliver(1, item(s, s == 1)));
    }
    EXPECT_EQ(read(context, feed, 3), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(feed.last_initial(), 1u);
    // 4 and 5 are queued but not handed: the next following starts after 3.
    EXPECT_EQ(feed.begin_generation(2), 3u);
    ASSERT_TRUE(feed.deliver(1, item(6)));  // late, of the old one
    ASSERT_TRUE(feed.deliver(2, item(4)));
    ASSERT_TRUE(feed.deliver(2, item(5, true)));
    EXPECT_EQ(read(context, feed, 2), (std::vector<std::uint64_t>{4, 5}));
    EXPECT_EQ(feed.last_sequence(), 5u);
    EXPECT_EQ(feed.last_initial(), 5u);
}

TEST(FleetFeedTest, AFullQueueHoldsTheDelivererBackUntilReadOrClosed) {
    asio::io_context context;
    FleetFeed feed(context.get_executor(), nullptr);
    feed.begin_generation(1);
    for (std::uint64_t s = 1; s <= fleet_feed_capacity; ++s) {
        ASSERT_TRUE(feed.deliver(1, item(s)));
    }
    // One more waits for room; a read makes it, and nothing is lost.
    std::thread deliverer([&] { EXPECT_TRUE(feed.deliver(1, item(fleet_feed_capacity + 1))); });
    const std::vector<std::uint64_t> got = read(context, feed, fleet_feed_capacity + 1);
    deliverer.join();
    ASSERT_EQ(got.size(), fleet_feed_capacity + 1);
    EXPECT_EQ(got.back(), fleet_feed_capacity + 1);
    // Full again, then closed: the waiting deliverer gives up.
    for (std::uint64_t s = 1; s <= fleet_feed_capacity; ++s) {
        ASSERT_TRUE(feed.deliver(1, item(s)));
    }
    std::thread stuck([&] { EXPECT_FALSE(feed.deliver(1, item(0))); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    feed.close();
    stuck.join();
    EXPECT_FALSE(feed.deliver(1, item(1)));
}

}  // namespace
}  // namespace live::fleet
