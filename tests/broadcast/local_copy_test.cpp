#include "broadcast/local_copy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace broadcast {
namespace {

// Reads through the copy give exactly what reads of the channel give, in any
// order of sends, reads and the close: a twin receiver, subscribed at the
// same moment and read directly, is the reference.
TEST(LocalCopyTest, ReadsAsTheChannelWouldInAnyInterleaving) {
    for (const std::size_t capacity : {std::size_t{1}, std::size_t{4}, std::size_t{32}}) {
        for (std::uint32_t seed = 1; seed <= 40; ++seed) {
            SCOPED_TRACE(testing::Message() << "capacity " << capacity << ", seed " << seed);
            std::mt19937 random(seed);
            auto [tx, keep] = make_channel<int>(capacity);
            LocalCopy<int> copy(tx);
            struct Twins {
                Receiver<int> through_copy;
                Receiver<int> direct;
            };
            std::vector<Twins> twins;
            twins.push_back({tx.subscribe(), tx.subscribe()});
            int sent = 0;
            bool closed = false;
            for (int step = 0; step < 300; ++step) {
                const auto action = random() % 10;
                if (action < 4 && !closed) {
                    tx.send(sent++);
                } else if (action == 4 && twins.size() < 4) {
                    twins.push_back({tx.subscribe(), tx.subscribe()});
                } else if (action == 5 && step > 250 && !closed) {
                    tx.close();
                    closed = true;
                } else {
                    Twins& pair = twins[random() % twins.size()];
                    ASSERT_EQ(copy.try_receive(pair.through_copy), pair.direct.try_receive());
                }
            }
            for (Twins& pair : twins) {
                for (int guard = 0; guard < 1000; ++guard) {
                    const std::optional<Received<int>> expected = pair.direct.try_receive();
                    ASSERT_EQ(copy.try_receive(pair.through_copy), expected);
                    if (!expected || std::holds_alternative<Closed>(*expected)) {
                        break;
                    }
                }
            }
        }
    }
}

TEST(LocalCopyTest, AReceiverFarBehindIsToldWhatItLost) {
    auto [tx, rx] = make_channel<int>(4);
    LocalCopy<int> copy(tx);
    for (int i = 0; i < 3; ++i) {
        tx.send(i);
    }
    EXPECT_EQ(copy.try_receive(rx), Received<int>(0));
    for (int i = 3; i < 10; ++i) {
        tx.send(i);
    }
    // Items 1 to 5 were overwritten; 6 to 9 are held.
    EXPECT_EQ(copy.try_receive(rx), Received<int>(Lagged{5}));
    for (int i = 6; i < 10; ++i) {
        EXPECT_EQ(copy.try_receive(rx), Received<int>(i));
    }
    EXPECT_FALSE(copy.try_receive(rx).has_value());
}

// The sender on one thread, the reader through a copy on another: every
// item arrives once and in order, or is counted as lost.
TEST(LocalCopyTest, ASenderOnAnotherThreadLosesNothingUncounted) {
    constexpr int items = 20'000;
    auto [tx, rx] = make_channel<int>(8);
    LocalCopy<int> copy(tx);
    std::thread sender([&tx = tx] {
        for (int i = 0; i < items; ++i) {
            tx.send(i);
        }
        tx.close();
    });
    std::uint64_t accounted = 0;
    int last = -1;
    for (;;) {
        std::optional<Received<int>> r = copy.try_receive(rx);
        if (!r) {
            std::this_thread::yield();
            continue;
        }
        if (std::holds_alternative<Closed>(*r)) {
            break;
        }
        if (const Lagged* lagged = std::get_if<Lagged>(&*r)) {
            accounted += lagged->lost;
            continue;
        }
        const int item = std::get<int>(*r);
        ASSERT_EQ(static_cast<std::uint64_t>(item), accounted) << "after " << last;
        last = item;
        ++accounted;
    }
    sender.join();
    EXPECT_EQ(accounted, static_cast<std::uint64_t>(items));
}

}  // namespace
}  // namespace broadcast
