/*
 * Runs the event-stream handler in this process against a feed and checks the exact text of the
 * chunks it yields. A `Client` calls the handler once on an `io_context` and then pulls the body
 * one chunk per call, so a test decides what is published before, between and after reads.
 * Expected texts come from `initial_event` and `update_event`; where the resulting state matters
 * more than single chunks, `folded` merges the received events into one value. The racing test
 * goes past the handler and joins the feed directly, reading on the test thread while a second
 * thread publishes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "data/json.hpp"
#include "data/merge.hpp"
#include "log/capture.hpp"
#include "routes/sse.hpp"
#include "service_fixture.hpp"

namespace live {
namespace {

using namespace live::test;

// One event stream, read chunk by chunk.
class Client {
  public:
    // Runs the handler to its answer but reads nothing of the body. The reader has joined the feed
    // by then, so whatever a test publishes after this line is held for it until the first next().
    Client(asio::io_context& io, std::shared_ptr<const AppState> app) : io_(io) {
        auto answer = run(io_, routes::sse::sse_handler(std::move(app)));
        EXPECT_TRUE(answer);
        response_ = std::move(*answer);
    }

    const http::Response& response() const { return response_; }

    // The next chunk's text; "<none>" when nothing came within the patience,
    // "<end>" at the end of the body.
    std::string next(std::chrono::milliseconds patience = 2000ms) {
        // Must come before the return is evaluated: next_chunk() sets `end_`, which is what a null
        // chunk is turned into.
        http::Chunk chunk = next_chunk(patience);
        return chunk ? *chunk : end_;
    }

    // The next chunk itself; null when there is none (see next()).
    http::Chunk next_chunk(std::chrono::milliseconds patience = 2000ms) {
        // Two layers of result: an empty `next` means the patience ran out, otherwise it holds a
        // chunk, the end of the body or a client that went away.
        auto next = run(io_, pull(response_.body.stream()), patience);
        // Set on each call, a chunk included; after a chunk it reads "<gone>", which next() does
        // not return because the chunk takes precedence. Its value counts only when null is
        // returned.
        end_ = !next ? "<none>" : std::holds_alternative<http::BodyEnd>(*next) ? "<end>" : "<gone>";
        // get_if gives null for the other alternatives. The pointer is then copied out, since
        // `next` dies with this call.
        auto* chunk = next ? std::get_if<http::Chunk>(&*next) : nullptr;
        return chunk ? *chunk : nullptr;
    }

    void close() { response_ = http::Response(); }

  private:
    // Held by reference, so the tests declare the context before the client and it outlives the
    // client.
    asio::io_context& io_;
    http::Response response_;
    // Why the last next_chunk() returned null, for next() to report.
    std::string end_;
};

// The empty line made by the second newline ends the event. `json` goes in as it stands, so an
// expected text also pins key order and spacing.
std::string initial_event(const char* json) {
    return std::string("event: initial\ndata: ") + json + "\n\n";
}
std::string update_event(const char* json) {
    return std::string("event: update\ndata: ") + json + "\n\n";
}

TEST(SseTest, InitialEventFirstThenOneEventPerMessage) {
    asio::io_context io;
    TestFeed feed(R"({"lapCount":{"currentLap":1}})");
    Client client(io, feed.app);
    EXPECT_EQ(client.response().status, 200u);
    EXPECT_EQ(client.response().headers.find("content-type"), "text/event-stream");
    EXPECT_EQ(client.response().headers.find("cache-control"), "no-cache");
    EXPECT_FALSE(client.response().headers.contains("content-length"));
    // Published before the first read, after the client joined: still after
    // the initial event.
    feed.publish(updates({{"lapCount", R"({"currentLap":2})"}}));
    EXPECT_EQ(client.next(), initial_event(R"({"lapCount":{"currentLap":1}})"));
    EXPECT_EQ(client.next(), update_event(R"({"lapCount":{"currentLap":2}})"));

    // Two messages on one topic in one publish come out as a single event, already merged: the
    // arrays [1] and [2] are appended to [1,2], the objects joined key by key to x and y.
    feed.publish(updates({{"t", R"({"a":[1],"b":{"x":1}})"}, {"t", R"({"a":[2],"b":{"y":2}})"}}));
    EXPECT_EQ(client.next(), update_event(R"({"t":{"a":[1,2],"b":{"x":1,"y":2}}})"));
    // "carDataZ" comes out ahead of "weatherData" although it was published second, and the null
    // stays in the event as a value.
    feed.publish(updates({{"weatherData", "null"}, {"carDataZ", R"("H4sI")"}}));
    EXPECT_EQ(client.next(), update_event(R"({"carDataZ":"H4sI","weatherData":null})"));
    // A publish without messages still produces an event, with an empty object.
    feed.publish(updates({}));
    EXPECT_EQ(client.next(), update_event("{}"));
    // A new initial reaches a running stream under its own event name. The raw string holds a
    // backslash and an n, not a line break, so the data stays on one line.
    feed.publish(initial(R"({"x":"é\n"})"));
    EXPECT_EQ(client.next(), initial_event(R"({"x":"é\n"})"));
}

TEST(SseTest, RenderedEventsAreSharedNotRebuilt) {
    asio::io_context io;
    TestFeed feed;
    Client a(io, feed.app);
    Client b(io, feed.app);
    // Both initial events are taken first, so that the next chunk of either client is the update.
    a.next();
    b.next();
    feed.publish(updates({{"t", "1"}}));
    http::Chunk first = a.next_chunk();
    http::Chunk second = b.next_chunk();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, update_event(R"({"t":1})"));
    EXPECT_EQ(first.get(), second.get());  // one text, handed out without copies
}

TEST(SseTest, ClientsJoiningOnOneStateShareItsInitialText) {
    asio::io_context io;
    TestFeed feed(R"({"a":1})");
    Client a(io, feed.app);
    Client b(io, feed.app);
    http::Chunk first = a.next_chunk();
    http::Chunk second = b.next_chunk();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first.get(), second.get());  // one serialisation, one buffer
    // The shared text belongs to one state: a client that joins after this publish must get the
    // new state, not the buffer that `a` and `b` were given.
    feed.publish(initial(R"({"a":2})"));
    Client c(io, feed.app);
    EXPECT_EQ(c.next(), initial_event(R"({"a":2})"));
}

TEST(SseTest, LogsTheReaderCountAndTheFirstRead) {
    logging::Capture capture("live=debug");
    asio::io_context io;
    TestFeed feed;
    auto one = std::make_unique<Client>(io, feed.app);
    auto two = std::make_unique<Client>(io, feed.app);
    // Joining alone logs these two lines; the line about the initial event appears only once a
    // client reads.
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"new sse connection", "new sse connection"}));
    one->next();
    two.reset();
    Client three(io, feed.app);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    // One reader is present without any client, so the first client makes it 2 and the second 3.
    // Dropping `two` brings it back to 2, and `three` makes it 3 again.
    EXPECT_EQ(lines[0].fields, (decltype(lines[0].fields){{"connections", "2"}}));
    EXPECT_EQ(lines[0].level, logging::Level::info);
    EXPECT_EQ(lines[0].target, "live::server::live");
    EXPECT_EQ(lines[1].fields, (decltype(lines[1].fields){{"connections", "3"}}));
    EXPECT_EQ(lines[2].message, "streaming current initial");
    EXPECT_EQ(lines[2].level, logging::Level::debug);
    EXPECT_EQ(lines[3].fields, (decltype(lines[3].fields){{"connections", "3"}}));
}

TEST(SseTest, KeepAliveAfterSilenceRestartedByEveryEvent) {
    asio::io_context io;
    TestFeed feed;
    feed.app->keep_alive = 100ms;
    Client client(io, feed.app);
    EXPECT_EQ(client.next(), initial_event("{}"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.next(), ": keep-alive-text\n\n");
    // The 10 ms of slack allow for an interval that began a little before `start` was taken. There
    // is no upper bound, as a slow machine may be late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    EXPECT_EQ(client.next(), ": keep-alive-text\n\n");
    // An event pushes the next keep-alive back by the whole interval.
    io.restart();
    io.run_for(50ms);
    feed.publish(updates({{"t", "1"}}));
    EXPECT_EQ(client.next(), update_event(R"({"t":1})"));
    const auto event_sent = std::chrono::steady_clock::now();
    EXPECT_EQ(client.next(), ": keep-alive-text\n\n");
    EXPECT_GE(std::chrono::steady_clock::now() - event_sent, 90ms);
}

TEST(SseTest, AClientThatFellBehindGetsAFreshInitialThenWhatFollows) {
    asio::io_context io;
    TestFeed feed(R"({"n":0})");
    Client client(io, feed.app);
    EXPECT_EQ(client.next(), initial_event(R"({"n":0})"));
    // Nothing is read during the loop, so the updates pile up beyond what is held for this client.
    for (int i = 1; i <= 40; ++i) {
        feed.publish(updates({{"n", std::to_string(i).c_str()}}));
    }
    // 8 events were lost: the fresh initial carries the state as it is now,
    // and the client goes on with what is published after it.
    EXPECT_EQ(client.next(), initial_event(R"({"n":40})"));
    // Published after the fresh initial was read, 41 must be the very next event; a stream that
    // went on with the updates it still held would show an older number here.
    feed.publish(updates({{"n", "41"}}));
    EXPECT_EQ(client.next(), update_event(R"({"n":41})"));
}

TEST(SseTest, MessagesTheInitialStateHoldsAreNotSentAgain) {
    asio::io_context io;
    TestFeed feed(R"({"a":[0]})");
    // Merged into the state before the client joins, so it belongs to the initial: [0] becomes
    // [0,1]. The [2] below comes after the join and is an update; an initial rendered at the first
    // read would hold it too, and the client would count it twice.
    feed.publish(updates({{"a", "[1]"}}));
    Client client(io, feed.app);
    feed.publish(updates({{"a", "[2]"}}));
    EXPECT_EQ(client.next(), initial_event(R"({"a":[0,1]})"));
    EXPECT_EQ(client.next(), update_event(R"({"a":[2]})"));
}

// What a client holds after reading `events`: the last "initial" with every
// "update" after it merged in.
data::Value folded(const std::vector<std::string>& events) {
    data::Value view;
    for (const std::string& event : events) {
        const auto data_at = event.find("\ndata: ");
        if (data_at == std::string::npos) {
            continue;  // a keep-alive
        }
        // Skips the 7 characters of "\ndata: "; the length below leaves out the two newlines at
        // the end. For "event: update\ndata: {}\n\n", 24 characters long, data_at is 13, begin is
        // 20 and 24 - 20 - 2 = 2 characters remain: "{}".
        const auto begin = data_at + 7;
        auto value =
            data::read_json(std::string_view(event).substr(begin, event.size() - begin - 2));
        EXPECT_TRUE(value) << event;
        if (!value) {
            continue;
        }
        // An initial replaces whatever was gathered so far, while an update is merged in, which
        // appends array entries; a repeated update therefore shows up as a doubled entry.
        if (event.starts_with("event: initial")) {
            view = std::move(*value);
        } else {
            data::merge(view, std::move(*value));
        }
    }
    return view;
}

// The expected view: entries(1, 3) gives {"a":[1,2,3]}, and a `last` below `first` gives an empty
// array.
std::string entries(int first, int last) {
    std::string text = R"({"a":[)";
    for (int i = first; i <= last; ++i) {
        text += (i > first ? "," : "") + std::to_string(i);
    }
    return text + "]}";
}

// Appended entries show a repeated or a missed event at once: the client's
// view holds each entry exactly once only if it saw each append once.
TEST(SseTest, AClientThatFellBehindEndsWithEveryEntryOnce) {
    asio::io_context io;
    TestFeed feed(R"({"a":[]})");
    auto append = [&](int i) {
        // The temporary string lives until the end of the full expression, so the pointer from
        // c_str() is valid throughout the publish.
        feed.publish(updates({{"a", ("[" + std::to_string(i) + "]").c_str()}}));
    };
    append(1);
    Client client(io, feed.app);
    std::vector<std::string> events{client.next()};
    EXPECT_EQ(events.front(), initial_event(entries(1, 1).c_str()));
    for (int i = 2; i <= 45; ++i) {  // more than the ring holds
        append(i);
    }
    events.push_back(client.next());
    // The fresh initial read above holds 1 to 45, so this one arrives as an update and completes
    // 46. Had the held updates been sent as well, entries would appear twice.
    append(46);
    events.push_back(client.next());
    EXPECT_EQ(data::to_json(folded(events)), entries(1, 46));
}

// Readers join on other threads while the feed publishes appends: every
// reader's view, its "initial" and then its events, holds each entry once.
TEST(SseTest, JoinsRacingPublishesNeitherMissNorRepeatAnything) {
    TestFeed feed(R"({"a":[]})");
    constexpr int appends = 400;
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        for (int i = 1; i <= appends; ++i) {
            feed.publish(updates({{"a", ("[" + std::to_string(i) + "]").c_str()}}));
        }
        // Set after the last publish has returned, which lets a reader that sees it conclude that
        // nothing more will be added.
        done = true;
    });
    int joined = 0;
    // The second condition forces one round even if the publisher finishes before this loop
    // starts.
    while (!done || joined == 0) {
        // State and receiver come from one call. Taken separately, a publish in between would be
        // missing from both or present in both.
        auto join = feed.app->feed->join();
        ASSERT_TRUE(join);
        std::vector<std::string> events{*join->initial->text()};
        bool lagged = false;  // possible on a slow machine: this reader's check is void
        // Reads its events as they come, until the publisher is done.
        for (;;) {
            // Read before try_receive(): if it was already true and nothing is received, the
            // events are exhausted. Read afterwards, it could turn true just after an empty
            // receive and hide the last events.
            const bool last_round = done;
            auto received = join->events.try_receive();
            if (!received) {
                if (last_round) {
                    break;
                }
                std::this_thread::yield();
                continue;
            }
            auto* item = std::get_if<feed::PublishedPtr>(&*received);
            if (item == nullptr) {
                lagged = true;
                break;
            }
            events.push_back(*(*item)->all()->text);
        }
        if (!lagged) {
            EXPECT_EQ(data::to_json(folded(events)), entries(1, appends));
        }
        ++joined;
    }
    publisher.join();
    EXPECT_GT(joined, 0);
}

TEST(SseTest, ReleasingTheStreamReleasesTheReceiver) {
    asio::io_context io;
    TestFeed feed;
    auto client = std::make_unique<Client>(io, feed.app);
    EXPECT_EQ(feed.app->feed->readers(), 2u);
    // Destroying the client destroys its response and with it the body stream; the count falls
    // without the context being run again.
    client.reset();
    EXPECT_EQ(feed.app->feed->readers(), 1u);
}

TEST(SseTest, TheStreamEndsWithTheFeedAfterWhatIsHeld) {
    asio::io_context io;
    TestFeed feed;
    Client client(io, feed.app);
    feed.publish(updates({{"t", "1"}}));
    // Closed before the first read: the initial and the held update must still be delivered ahead
    // of the end.
    feed.app->feed->close();
    EXPECT_EQ(client.next(), initial_event("{}"));
    EXPECT_EQ(client.next(), update_event(R"({"t":1})"));
    EXPECT_EQ(client.next(), "<end>");
}

TEST(SseTest, AClientGoingAwayIsAnOutcomeNotAFailure) {
    asio::io_context io;
    TestFeed feed;
    Client client(io, feed.app);
    EXPECT_EQ(client.next(), initial_event("{}"));
    asio::cancellation_signal gone;
    // Stays empty until the completion handler runs, so a pull that did not finish is told apart
    // from one with a result.
    std::optional<http::Next<http::Chunk>> outcome;
    // Spawned by hand, because the completion handler has to carry the cancellation slot.
    asio::co_spawn(io, pull(client.response().body.stream()),
                   asio::bind_cancellation_slot(
                       gone.slot(), [&](std::exception_ptr failure, http::Next<http::Chunk> next) {
                           EXPECT_FALSE(failure);
                           outcome = std::move(next);
                       }));
    io.restart();
    // Gives the pull time to start and wait for an event, so that the cancellation meets a waiting
    // read.
    io.run_for(20ms);
    gone.emit(asio::cancellation_type::terminal);
    io.run_for(20ms);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<http::ClientGone>(*outcome));
}

TEST(SseTest, ABrokenStateFailsThatRequestOnlyUntilTheNextInitial) {
    asio::io_context io;
    TestFeed feed;
    feed.break_state();
    auto answer = run(io, routes::sse::sse_handler(feed.app));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500u);
    // The failed request leaves no receiver behind: the count is what it is without clients.
    EXPECT_EQ(feed.app->feed->readers(), 1u);
    feed.publish(initial(R"({"a":1})"));
    Client client(io, feed.app);
    EXPECT_EQ(client.next(), initial_event(R"({"a":1})"));
}

TEST(SseTest, AStreamThatLagsWhileTheStateIsBrokenWaitsForTheMendedState) {
    asio::io_context io;
    TestFeed feed(R"({"n":0})");
    Client client(io, feed.app);
    EXPECT_EQ(client.next(), initial_event(R"({"n":0})"));
    // Broken after the first read, so it meets a stream already running and not the handler, which
    // would answer 500.
    feed.break_state();
    for (int i = 1; i <= 40; ++i) {
        feed.publish(updates({{"n", std::to_string(i).c_str()}}));
    }
    // No state to start again from: nothing is sent, not even what is held,
    // until the state is mended.
    feed.publish(initial(R"({"n":100})"));
    EXPECT_EQ(client.next(), initial_event(R"({"n":100})"));
    feed.publish(updates({{"n", "101"}}));
    EXPECT_EQ(client.next(), update_event(R"({"n":101})"));
}

}  // namespace
}  // namespace live
