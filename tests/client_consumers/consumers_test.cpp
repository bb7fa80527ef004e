/*
 * Runs the state keeper and the rebroadcasting stage against hand-made messages on a local
 * io_context. The keeper tests share one path: make a broadcast channel, hand its receiver to
 * keep_state, send messages, run the context for a bounded time, then inspect the state through
 * its lock. Handlers on the context execute only inside run_for, so what is sent before that call
 * is already waiting when the keeper gets its turn. The last test replaces the network with a
 * scripted message source and follows its messages through the supervisor and the broadcast to two
 * receivers.
 */
#include "client/consumers.hpp"

#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/broadcast_receive.hpp"
#include "data/json.hpp"
#include "log/capture.hpp"

namespace client::consumers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The document must be valid JSON, because the result of the read is dereferenced without a check.
PublishedPtr initial(const char* document) {
    auto p = std::make_shared<Published>();
    p->message = std::make_shared<const Message>(message::Initial{*data::read_json(document)});
    return p;
}

// Keeps the pairs in the given order and does not join equal topics, so a test can put two updates
// of one topic into a single message and see the order in which they are folded.
PublishedPtr updates(std::vector<std::pair<const char*, const char*>> pairs) {
    message::Updates u;
    for (auto [topic, document] : pairs) {
        u.updates.push_back({topic, *data::read_json(document)});
    }
    auto p = std::make_shared<Published>();
    p->message = std::make_shared<const Message>(std::move(u));
    return p;
}

// Serialises while the guard is still in scope, so the keeper cannot change the document halfway.
// The text returned for a broken lock is not JSON and so cannot be mistaken for a real document.
std::string document_of(const State& state) {
    auto guard = state->lock();
    return guard ? data::to_json(**guard) : "<broken>";
}

// The messages are sent in vector order, and the document is the exact compact text expected once
// they have been folded.
struct KeeperCase {
    const char* name;
    std::vector<PublishedPtr> messages;
    const char* document;
};

TEST(KeepStateTest, FoldsMessagesIntoTheDocument) {
    // Within a topic, arrays are joined and scalars replaced: {"a":[1],"b":1} followed by
    // {"a":[2],"b":2} leaves {"a":[1,2],"b":2}. An initial message discards what was there,
    // including the topic "old", and later updates merge into the new document.
    const KeeperCase cases[] = {
        {"nothing yet", {}, "{}"},
        {"update before any initial", {updates({{"t", R"({"a":1})"}})}, R"({"t":{"a":1}})"},
        {"two updates of a topic, in order",
         {updates({{"t", R"({"a":[1],"b":1})"}, {"t", R"({"a":[2],"b":2})"}})},
         R"({"t":{"a":[1,2],"b":2}})"},
        {"initial replaces everything",
         {updates({{"old", "1"}}), initial(R"({"t":{"x":1}})"), updates({{"t", R"({"y":2})"}})},
         R"({"t":{"x":1,"y":2}})"},
        {"empty updates change nothing", {initial(R"({"t":1})"), updates({})}, R"({"t":1})"},
        {"initial that is no object", {initial(R"({"t":1})"), initial("[1]")}, "[1]"},
        {"update into a non-object state replaces it",
         {initial("5"), updates({{"t", "1"}})},
         R"({"t":1})"},
    };
    for (const auto& c : cases) {
        // Each row gets its own context, channel and state, so nothing folded for one case reaches
        // the next.
        asio::io_context io;
        auto [tx, rx] = make_broadcast<PublishedPtr>(broadcast_capacity);
        State state = keep_state(io.get_executor(), std::move(rx));
        for (const auto& m : c.messages) {
            tx.send(m);
        }
        // The sender is still alive here, so the keeper may go on waiting for messages; the time
        // limit makes the call return anyway.
        io.run_for(50ms);
        EXPECT_EQ(document_of(state), c.document) << c.name;
    }
}

TEST(KeepStateTest, TheSharedMessageStaysUntouched) {
    asio::io_context io;
    auto [tx, rx] = make_broadcast<PublishedPtr>(broadcast_capacity);
    State state = keep_state(io.get_executor(), std::move(rx));
    auto first = initial(R"({"t":{"a":[1]}})");
    auto second = updates({{"t", R"({"a":[2]})"}});
    tx.send(first);
    tx.send(second);
    io.run_for(50ms);
    EXPECT_EQ(document_of(state), R"({"t":{"a":[1,2]}})");
    // The published message is shared, so the keeper has to fold into a document of its own. Had
    // it merged the second message into the first one's value, this array would read [1,2].
    EXPECT_EQ(data::to_json(std::get<message::Initial>(*first->message).state),
              R"({"t":{"a":[1]}})");
}

TEST(KeepStateTest, RecordsTheLastMessageFoldedIn) {
    asio::io_context io;
    auto [tx, rx] = make_broadcast<PublishedPtr>(broadcast_capacity);
    State state = keep_state(io.get_executor(), std::move(rx));
    // Zero stands for no message folded in yet.
    EXPECT_EQ(state->lock()->applied(), 0u);
    auto first = initial(R"({"t":1})");
    auto second = updates({{"t", "2"}});
    // No broadcast stage numbers these messages, so the test does it, before sending them. Casting
    // const away is well defined because make_shared created the object as a non-const Published.
    std::const_pointer_cast<Published>(first)->sequence = 7;
    std::const_pointer_cast<Published>(second)->sequence = 8;
    tx.send(first);
    // Running between the two sends makes the intermediate value 7 visible; a single run at the
    // end would show only 8.
    io.run_for(50ms);
    EXPECT_EQ(state->lock()->applied(), 7u);
    tx.send(second);
    io.run_for(50ms);
    EXPECT_EQ(state->lock()->applied(), 8u);
}

TEST(KeepStateTest, ABrokenLockDropsEveryMessageWithAnErrorLine) {
    logging::Capture capture("error");
    asio::io_context io;
    auto [tx, rx] = make_broadcast<PublishedPtr>(broadcast_capacity);
    State state = keep_state(io.get_executor(), std::move(rx));
    // Broken before anything is sent, so both messages meet the failure. Two log lines then prove
    // that the keeper carries on after the first one instead of stopping.
    state->break_lock();
    tx.send(initial(R"({"t":1})"));
    tx.send(updates({{"t", "2"}}));
    io.run_for(50ms);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.target, "client::consumers");
        EXPECT_EQ(line.message, "failed to lock state");
        EXPECT_TRUE(line.fields.empty());
    }
}

TEST(KeepStateTest, FallingBehindAsksForAReconnect) {
    logging::Capture capture("error");
    asio::io_context io;
    auto [tx, rx] = make_broadcast<PublishedPtr>(broadcast_capacity);
    auto reconnect = std::make_shared<manager::ReconnectRequest>();
    State state = keep_state(io.get_executor(), std::move(rx), reconnect);
    // 40 messages before the keeper runs: the first 8 are overwritten.
    for (int i = 0; i < 40; ++i) {
        // The temporary string lives until the end of the full expression, which covers the
        // parsing inside updates().
        tx.send(updates({{"n", std::to_string(i).c_str()}}));
    }
    io.run_for(50ms);
    EXPECT_TRUE(reconnect->take());
    const auto lines = capture.lines();
    // One gap gives one line carrying the count, not a line per lost message. Of the 40 sent, 32
    // are retained, numbers 8 to 39, hence "lost" is 8 and the final value is 39. The loop count
    // and these figures depend on broadcast_capacity and must change with it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "client::consumers");
    EXPECT_EQ(lines[0].fields, (std::vector<std::pair<std::string, std::string>>{{"lost", "8"}}));
    // The messages still held are applied.
    EXPECT_EQ(document_of(state), R"({"n":39})");
}

// A supervisor fed by a scripted connection that delivers the given frames
// and then stays open.
class ScriptedStream : public manager::MessageSource {
  public:
    explicit ScriptedStream(std::deque<Message> messages) : messages_(std::move(messages)) {}
    asio::awaitable<std::optional<Message>> next() override {
        if (messages_.empty()) {
            // With the script used up, the coroutine suspends on a timer set to the latest
            // possible time, so the caller gets neither a message nor an empty optional. A
            // cancelled wait throws, so front() below is not reached with an empty deque.
            asio::steady_timer forever(co_await asio::this_coro::executor,
                                       std::chrono::steady_clock::time_point::max());
            co_await forever.async_wait(asio::use_awaitable);
        }
        Message m = std::move(messages_.front());
        messages_.pop_front();
        co_return m;
    }

  private:
    std::deque<Message> messages_;
};

asio::awaitable<manager::ConnectResult> connect_once(std::deque<Message>* messages) {
    // The exchange empties the script, so a second connection would deliver nothing rather than
    // repeat the messages. The deque is read when the coroutine runs and must still exist then.
    co_return std::make_unique<ScriptedStream>(std::exchange(*messages, {}));
}

// Ends after n messages, or early on an error or on a result that is not a message, so a lost
// message shows up as a short vector. Both references must outlive the coroutine.
asio::awaitable<void> read(AsyncBroadcastReceiver<PublishedPtr>& rx,
                           std::vector<PublishedPtr>& seen, std::size_t n) {
    while (seen.size() < n) {
        auto [error, received] = co_await rx.async_receive(asio::as_tuple(asio::use_awaitable));
        if (error || !std::holds_alternative<PublishedPtr>(received)) {
            co_return;
        }
        seen.push_back(std::get<PublishedPtr>(received));
    }
}

TEST(BroadcastTest, RepublishesEveryMessageInOrderRenderedOnce) {
    asio::io_context io;
    std::deque<Message> script;
    for (int i = 0; i < 5; ++i) {
        message::Updates u;
        u.updates.push_back({"n", data::Value(i)});
        script.push_back(std::move(u));
    }
    manager::Options options;
    options.pause = 1ms;
    options.connect = [&script] { return connect_once(&script); };
    std::vector<std::uint64_t> rendered;
    // Records each call and returns a value derived from the sequence, so the test can count the
    // renderings and match each one to its message.
    auto render = [&rendered](const Message&, std::uint64_t sequence) {
        rendered.push_back(sequence);
        return std::shared_ptr<const void>(std::make_shared<std::uint64_t>(sequence * 10));
    };
    auto [tx, rx] =
        broadcast(io.get_executor(), manager::manage(io.get_executor(), options), render);
    AsyncBroadcastReceiver<PublishedPtr> first(io.get_executor(), std::move(rx));
    // Subscribed before the context runs, so both receivers see the stream from the first message.
    AsyncBroadcastReceiver<PublishedPtr> second(io.get_executor(), tx.subscribe());
    EXPECT_EQ(tx.receiver_count(), 2u);
    std::vector<PublishedPtr> a, b;
    asio::co_spawn(io, read(first, a, 5), asio::detached);
    asio::co_spawn(io, read(second, b, 5), asio::detached);
    io.run_for(100ms);
    ASSERT_EQ(a.size(), 5u);
    // Five entries for two receivers: rendering happens once per message, not once per delivery.
    EXPECT_EQ(rendered, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(a[i], b[i]);  // one shared value, not a copy per receiver
        EXPECT_EQ(a[i]->sequence, i + 1);
        // The rendering is type-erased, so the cast must name the type that the render callback
        // created.
        EXPECT_EQ(*std::static_pointer_cast<const std::uint64_t>(a[i]->rendering), (i + 1) * 10);
        const auto& u = std::get<message::Updates>(*a[i]->message);
        EXPECT_EQ(u.updates.at(0).document, data::Value(static_cast<int>(i)));
    }
}

}  // namespace
}  // namespace client::consumers
