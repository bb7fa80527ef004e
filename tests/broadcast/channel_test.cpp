/*
 * Checks the channel without any event loop: what a receiver reads, in which order, and when it is
 * told of lost items or the close. Most tests send a range of numbers, read everything with
 * drain() and compare it with a chain built by Seq. The others follow the receiver count, or watch
 * through weak pointers when an item is let go.
 */
#include "broadcast/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace broadcast {

// The printers stand outside the unnamed namespace because GoogleTest finds them by
// argument-dependent lookup, in the namespace of the type itself.
void PrintTo(const Lagged& lagged, std::ostream* os) {
    *os << "Lagged{" << lagged.lost << "}";
}
void PrintTo(const Closed&, std::ostream* os) {
    *os << "Closed";
}

namespace {

using Outcomes = std::vector<Received<int>>;

// Everything a receiver can read now, up to and including a Closed notice.
Outcomes drain(Receiver<int>& rx) {
    Outcomes out;
    // The bound makes a receiver that never runs empty fail the comparison instead of hanging the
    // test.
    for (int guard = 0; guard < 100'000; ++guard) {
        std::optional<Received<int>> r = rx.try_receive();
        if (!r) {
            break;
        }
        out.push_back(*r);
        // A closed channel reports Closed on every further read, so the loop has to stop at the
        // first one.
        if (std::holds_alternative<Closed>(*r)) {
            break;
        }
    }
    return out;
}

// Expected outcomes, written as a chain: Seq().lag(8).items(8, 40).closed().
struct Seq {
    Outcomes outcomes;
    Seq& lag(std::uint64_t lost) {
        outcomes.emplace_back(Lagged{lost});
        return *this;
    }
    Seq& items(int first, int end) {
        for (int i = first; i < end; ++i) {
            // Index 0 of a Received is the item itself.
            outcomes.emplace_back(std::in_place_index<0>, i);
        }
        return *this;
    }
    Seq& closed() {
        outcomes.emplace_back(Closed{});
        return *this;
    }
};

// Sends first up to, but not including, end. Each send needs a live receiver, or it returns no
// value; a failed assertion leaves this helper, not the test that called it.
void send_range(Sender<int>& tx, int first, int end) {
    for (int i = first; i < end; ++i) {
        ASSERT_TRUE(tx.send(i).has_value());
    }
}

// One run of a ring: send, read a little, send more, then drain. In "lag after a partial read"
// items 0 to 2 are sent, 0 and 1 read, then 3 to 8 sent. The ring of 4 holds 5 to 8, so 2, 3 and 4
// are lost: a lag of 3, then 5 to 8.
struct RingCase {
    std::string name;
    std::size_t capacity;
    int sent_first;  // items 0 .. sent_first-1
    int read_first;  // read before the rest is sent
    int sent_then;   // the next items
    Outcomes expected_after;
};

TEST(BroadcastTest, OrderOverwriteAndLag) {
    const std::vector<RingCase> cases = {
        {"fewer than capacity", 32, 5, 0, 0, Seq().items(0, 5).outcomes},
        {"exactly capacity", 32, 32, 0, 0, Seq().items(0, 32).outcomes},
        {"one over capacity", 32, 33, 0, 0, Seq().lag(1).items(1, 33).outcomes},
        {"forty into thirty-two", 32, 40, 0, 0, Seq().lag(8).items(8, 40).outcomes},
        {"single slot", 1, 3, 0, 0, Seq().lag(2).items(2, 3).outcomes},
        {"lag after a partial read", 4, 3, 2, 6, Seq().lag(3).items(5, 9).outcomes},
        {"caught up, then a full ring", 4, 4, 4, 4, Seq().items(4, 8).outcomes},
        {"caught up, then one over", 4, 4, 4, 5, Seq().lag(1).items(5, 9).outcomes},
    };
    for (const RingCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_channel<int>(c.capacity);
        send_range(tx, 0, c.sent_first);
        for (int i = 0; i < c.read_first; ++i) {
            std::optional<Received<int>> r = rx.try_receive();
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, Received<int>(i));
        }
        send_range(tx, c.sent_first, c.sent_first + c.sent_then);
        EXPECT_EQ(drain(rx), c.expected_after);
        // Everything read: nothing more until the next send.
        EXPECT_FALSE(rx.try_receive().has_value());
    }
}

// The late receiver starts after item 5 and gets only 6 and 7, with no lag for what it was never
// due. The first one has read nothing of the eight items, and the ring holds the last four, so it
// lost 4.
TEST(BroadcastTest, ReceiversReadOnlyWhatWasSentAfterSubscribing) {
    auto [tx, first] = make_channel<int>(4);
    send_range(tx, 0, 6);  // the ring is full and has overwritten two items
    Receiver<int> late = tx.subscribe();
    EXPECT_FALSE(late.try_receive().has_value());
    send_range(tx, 6, 8);
    EXPECT_EQ(drain(late), Seq().items(6, 8).outcomes);
    EXPECT_EQ(drain(first), Seq().lag(4).items(4, 8).outcomes);
}

// Skipping also clears a lag: with 9 items sent into a ring of 4, the receiver is 5 behind what is
// held, yet no notice follows.
TEST(BroadcastTest, SkippingTheHeldItemsLeavesOnlyWhatIsSentNext) {
    struct Case {
        std::string name;
        int sent_before;  // items sent before the skip, into a ring of 4
    };
    for (const Case& c : std::vector<Case>{{"nothing held", 0}, {"some held", 3}, {"lagged", 9}}) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_channel<int>(4);
        send_range(tx, 0, c.sent_before);
        rx.skip_held();
        EXPECT_FALSE(rx.try_receive().has_value());  // no item, no Lagged notice
        send_range(tx, 100, 102);
        EXPECT_EQ(drain(rx), Seq().items(100, 102).outcomes);
    }
}

// close() on one sender closes the channel for its copies too. Items held before the close can
// still be read, and a receiver subscribed afterwards gets Closed at once.
TEST(BroadcastTest, AClosedChannelDropsSendsAndEndsEveryReceiver) {
    auto [tx, rx] = make_channel<int>(4);
    send_range(tx, 0, 2);
    Sender<int> other = tx;
    tx.close();
    EXPECT_EQ(other.send(7), std::nullopt);  // closed for every sender
    Receiver<int> late = other.subscribe();
    EXPECT_EQ(drain(rx), Seq().items(0, 2).closed().outcomes);
    EXPECT_EQ(drain(late), Seq().closed().outcomes);
}

TEST(BroadcastTest, SendWithoutReceiverFailsAndDiscardsTheItem) {
    auto [tx, rx] = make_channel<std::shared_ptr<const int>>(4);
    { auto released = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0u);

    auto discarded = std::make_shared<const int>(1);
    std::weak_ptr<const int> watch = discarded;
    EXPECT_EQ(tx.send(std::move(discarded)), std::nullopt);
    // The failed send kept no reference, so the item is already destroyed.
    EXPECT_TRUE(watch.expired());

    Receiver<std::shared_ptr<const int>> next = tx.subscribe();
    // A send gives the number of receivers, here the new one. It reads 2 first, so the discarded
    // item took no place in the ring.
    EXPECT_EQ(tx.send(std::make_shared<const int>(2)), std::optional<std::size_t>(1));
    std::optional<Received<std::shared_ptr<const int>>> r = next.try_receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->index(), 0u);
    EXPECT_EQ(*std::get<0>(*r), 2);
    EXPECT_FALSE(next.try_receive().has_value());
}

// Receivers get the same object rather than copies of it, and the ring's own reference lasts until
// the slot is written again.
TEST(BroadcastTest, ItemsAreSharedAndLeaveTheRingWhenOverwritten) {
    using Item = std::shared_ptr<const int>;
    auto [tx, a] = make_channel<Item>(3);
    Receiver<Item> b = tx.subscribe();
    auto item = std::make_shared<const int>(42);
    std::weak_ptr<const int> watch = item;
    tx.send(std::move(item));

    std::optional<Received<Item>> from_a = a.try_receive();
    std::optional<Received<Item>> from_b = b.try_receive();
    ASSERT_TRUE(from_a && from_b);
    EXPECT_EQ(std::get<0>(*from_a).get(), std::get<0>(*from_b).get());
    // With both received copies dropped, only the ring still holds the item.
    from_a.reset();
    from_b.reset();

    // With 42 these two fill the ring of 3; the next send overwrites the oldest, which is 42.
    for (int i = 0; i < 2; ++i) {
        tx.send(std::make_shared<const int>(i));
    }
    EXPECT_FALSE(watch.expired()) << "still one of the three items held";
    tx.send(std::make_shared<const int>(2));
    EXPECT_TRUE(watch.expired()) << "overwritten items must be released";
}

// What a receiver reads after the senders are released. With 6 items in a ring of 4, it reads a
// lag of 2, items 2 to 5, then Closed.
struct CloseCase {
    std::string name;
    int sent;
    bool release_every_sender;
    Outcomes expected;
};

TEST(BroadcastTest, ClosedOnceNoSenderIsLeftAndEverythingHeldIsRead) {
    const std::vector<CloseCase> cases = {
        {"nothing held", 0, true, Seq().closed().outcomes},
        {"items held are read first", 3, true, Seq().items(0, 3).closed().outcomes},
        {"lag, then the items held, then closed", 6, true,
         Seq().lag(2).items(2, 6).closed().outcomes},
        {"a copy of the sender keeps it open", 3, false, Seq().items(0, 3).outcomes},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_channel<int>(4);
        std::optional<Sender<int>> original(std::move(tx));
        // While this copy lives the channel stays open, so drain() ends on an empty read and not
        // on Closed.
        std::optional<Sender<int>> copy(*original);
        send_range(*original, 0, c.sent);
        original.reset();
        if (c.release_every_sender) {
            copy.reset();
        }
        EXPECT_EQ(drain(rx), c.expected);
        if (c.release_every_sender) {
            EXPECT_EQ(rx.try_receive(), std::optional<Received<int>>(Closed{}))
                << "closed stays closed";
        }
    }
}

TEST(BroadcastTest, ReceiverCountFollowsReceiversAtOnce) {
    auto [tx, rx] = make_channel<int>(4);
    EXPECT_EQ(tx.receiver_count(), 1u);

    std::optional<Receiver<int>> a(tx.subscribe());
    Receiver<int> b = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 3u);
    EXPECT_EQ(tx.send(1), std::optional<std::size_t>(3));

    a.reset();
    EXPECT_EQ(tx.receiver_count(), 2u);

    Receiver<int> moved = std::move(b);  // a move is not a new receiver
    EXPECT_EQ(tx.receiver_count(), 2u);
    // The new subscription adds one and the receiver it replaces takes one away, so the count
    // stays at 2.
    moved = tx.subscribe();  // the receiver assigned over is released
    EXPECT_EQ(tx.receiver_count(), 2u);

    Sender<int> copy = tx;  // senders are not counted
    EXPECT_EQ(copy.receiver_count(), 2u);
    EXPECT_EQ(copy.send(2), std::optional<std::size_t>(2));
}

// A ring without a slot could hold no item, so the channel is refused when it is made.
TEST(BroadcastTest, ZeroCapacityIsRejected) {
    EXPECT_THROW(make_channel<int>(0), std::invalid_argument);
}

}  // namespace
}  // namespace broadcast
