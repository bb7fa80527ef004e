#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cors.hpp"
#include "data/json.hpp"
#include "data/merge.hpp"
#include "log/capture.hpp"
#include "router.hpp"
#include "server/live.hpp"
#include "service_fixture.hpp"

namespace live {
namespace {

using namespace live::test;

// One event stream, read chunk by chunk.
class Client {
  public:
    Client(asio::io_context& io, std::shared_ptr<const AppState> app) : io_(io) {
        auto answer = run(io_, server::live::sse_handler(std::move(app)));
        EXPECT_TRUE(answer);
        response_ = std::move(*answer);
    }

    const http::Response& response() const { return response_; }

    // The next chunk's text; "<none>" when nothing came within the patience.
    std::string next(std::chrono::milliseconds patience = 2000ms) {
        auto chunk = run(io_, pull(response_.body.stream()), patience);
        if (!chunk) {
            return "<none>";
        }
        return *chunk ? std::string(***chunk) : "<end>";
    }

    void close() { response_ = http::Response(); }

  private:
    asio::io_context& io_;
    http::Response response_;
};

std::string initial_event(const char* json) {
    return std::string("event: initial\ndata: ") + json + "\n\n";
}
std::string update_event(const char* json) {
    return std::string("event: update\ndata: ") + json + "\n\n";
}

TEST(SseTest, InitialEventFirstThenOneEventPerMessage) {
    asio::io_context io;
    auto [app, keeper] = make_app(R"({"lapCount":{"currentLap":1}})");
    Client client(io, app);
    EXPECT_EQ(client.response().status, 200u);
    EXPECT_EQ(client.response().headers.find("content-type"), "text/event-stream");
    EXPECT_EQ(client.response().headers.find("cache-control"), "no-cache");
    EXPECT_FALSE(client.response().headers.contains("content-length"));
    // Sent before the first read, after the state was taken: still after the
    // initial event.
    app->tx.send(updates({{"lapCount", R"({"currentLap":2})"}}));
    EXPECT_EQ(client.next(), initial_event(R"({"lapCount":{"currentLap":1}})"));
    EXPECT_EQ(client.next(), update_event(R"({"lapCount":{"currentLap":2}})"));

    app->tx.send(updates({{"t", R"({"a":[1],"b":{"x":1}})"}, {"t", R"({"a":[2],"b":{"y":2}})"}}));
    EXPECT_EQ(client.next(), update_event(R"({"t":{"a":[1,2],"b":{"x":1,"y":2}}})"));
    app->tx.send(updates({{"weatherData", "null"}, {"carDataZ", R"("H4sI")"}}));
    EXPECT_EQ(client.next(), update_event(R"({"carDataZ":"H4sI","weatherData":null})"));
    app->tx.send(updates({}));
    EXPECT_EQ(client.next(), update_event("{}"));
    app->tx.send(initial(R"({"x":"é\n"})"));
    EXPECT_EQ(client.next(), initial_event(R"({"x":"é\n"})"));
}

TEST(SseTest, RenderedEventsAreSharedNotRebuilt) {
    asio::io_context io;
    auto [app, keeper] = make_app();
    Client a(io, app);
    Client b(io, app);
    a.next();
    b.next();
    auto message = updates({{"t", "1"}});
    auto p = std::const_pointer_cast<client::consumers::Published>(message);
    p->rendering = server::live::make_renderer()(*p->message, 1);
    app->tx.send(message);
    EXPECT_EQ(a.next(), update_event(R"({"t":1})"));
    EXPECT_EQ(b.next(), update_event(R"({"t":1})"));
    EXPECT_EQ(std::static_pointer_cast<const server::live::Rendering>(message->rendering)
                  ->event.text.use_count(),
              1);  // the shared text, handed out without copies, now back to the message
}

TEST(SseTest, ClientsJoiningOnOneStateShareItsInitialText) {
    asio::io_context io;
    auto [app, keeper] = make_app(R"({"a":1})");
    Client a(io, app);
    Client b(io, app);
    auto first = run(io, pull(a.response().body.stream()));
    auto second = run(io, pull(b.response().body.stream()));
    ASSERT_TRUE(first && second && *first && *second);
    EXPECT_EQ(first->value(), second->value());  // one serialisation, one buffer
    set_state(*app, R"({"a":2})");
    Client c(io, app);
    EXPECT_EQ(c.next(), initial_event(R"({"a":2})"));
}

TEST(SseTest, LogsTheReceiverCountAndTheFirstRead) {
    logging::Capture capture("live=debug");
    asio::io_context io;
    auto [app, keeper] = make_app();
    auto one = std::make_unique<Client>(io, app);
    auto two = std::make_unique<Client>(io, app);
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"new sse connection", "new sse connection"}));
    one->next();
    two.reset();
    Client three(io, app);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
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
    auto [app, keeper] = make_app();
    auto shared = std::const_pointer_cast<AppState>(app);
    shared->keep_alive = 100ms;
    Client client(io, app);
    EXPECT_EQ(client.next(), initial_event("{}"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.next(), ": keep-alive-text\n\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    EXPECT_EQ(client.next(), ": keep-alive-text\n\n");
    // An event pushes the next keep-alive back by the whole interval.
    io.restart();
    io.run_for(50ms);
    app->tx.send(updates({{"t", "1"}}));
    EXPECT_EQ(client.next(), update_event(R"({"t":1})"));
    const auto event_sent = std::chrono::steady_clock::now();
    EXPECT_EQ(client.next(), ": keep-alive-text\n\n");
    EXPECT_GE(std::chrono::steady_clock::now() - event_sent, 90ms);
}

TEST(SseTest, AClientThatFellBehindGetsAFreshInitialThenWhatIsHeld) {
    asio::io_context io;
    auto [app, keeper] = make_app(R"({"n":0})");
    Client client(io, app);
    EXPECT_EQ(client.next(), initial_event(R"({"n":0})"));
    // The keeper has folded in the first 30 messages when the client reads on.
    for (int i = 1; i <= 40; ++i) {
        auto message = updates({{"n", std::to_string(i).c_str()}});
        if (i <= 30) {
            set_state(*app, (R"({"n":)" + std::to_string(i) + "}").c_str(), message->sequence);
        }
        app->tx.send(message);
    }
    // 8 messages were lost: the fresh initial carries the state as it is now,
    // then the messages still held that it does not hold yet.
    EXPECT_EQ(client.next(), initial_event(R"({"n":30})"));
    for (int i = 31; i <= 40; ++i) {
        EXPECT_EQ(client.next(), update_event((R"({"n":)" + std::to_string(i) + "}").c_str()));
    }
}

TEST(SseTest, MessagesTheInitialStateHoldsAreNotSentAgain) {
    asio::io_context io;
    auto [app, keeper] = make_app(R"({"a":[0]})");
    // Received by the new stream, but already folded into the state it copies.
    auto held = updates({{"a", "[1]"}});
    set_state(*app, R"({"a":[0,1]})", held->sequence);
    Client client(io, app);
    app->tx.send(held);
    app->tx.send(updates({{"a", "[2]"}}));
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
        const auto begin = data_at + 7;
        auto value =
            data::read_json(std::string_view(event).substr(begin, event.size() - begin - 2));
        EXPECT_TRUE(value) << event;
        if (!value) {
            continue;
        }
        if (event.starts_with("event: initial")) {
            view = std::move(*value);
        } else {
            data::merge(view, std::move(*value));
        }
    }
    return view;
}

std::string entries(int first, int last) {
    std::string text = R"({"a":[)";
    for (int i = first; i <= last; ++i) {
        text += (i > first ? "," : "") + std::to_string(i);
    }
    return text + "]}";
}

// A client that joined on a state missing a message, then fell behind,
// still ends up with every appended entry exactly once, whether the keeper
// had folded that message in by the time the client read on or not.
class SseLateAndBehindTest : public ::testing::TestWithParam<int> {};

TEST_P(SseLateAndBehindTest, TheClientEndsWithEveryEntryOnce) {
    const int folded_during_burst = GetParam();
    asio::io_context io;
    auto [app, keeper] = make_app(R"({"a":[]})");
    std::vector<client::consumers::PublishedPtr> sent;
    auto send = [&](int i) {
        sent.push_back(updates({{"a", ("[" + std::to_string(i) + "]").c_str()}}));
        app->tx.send(sent.back());
    };
    send(1);  // before the client subscribes; the keeper has not folded it in
    Client client(io, app);
    std::vector<std::string> events{client.next()};
    EXPECT_EQ(events.front(), initial_event(R"({"a":[]})"));
    // More than the channel holds, while the keeper folds in the first few.
    for (int i = 2; i <= 45; ++i) {
        send(i);
        if (i == folded_during_burst) {
            set_state(*app, entries(1, i).c_str(), sent.back()->sequence);
        }
    }
    // Reads up to the event that carries `last`; a stream that stops short
    // shows as "<none>" or "<end>".
    auto read_through = [&](int last) {
        const std::string mark = "[" + std::to_string(last) + "]";
        for (int read = 0; read < 100; ++read) {
            events.push_back(client.next());
            if (events.back().find(mark) != std::string::npos || events.back().starts_with("<")) {
                return;
            }
        }
    };
    read_through(45);
    // The keeper catches up; the next message shows the client whole.
    set_state(*app, entries(1, 45).c_str(), sent.back()->sequence);
    send(46);
    read_through(46);
    EXPECT_EQ(data::to_json(folded(events)), entries(1, 46));
}

INSTANTIATE_TEST_SUITE_P(Cases, SseLateAndBehindTest, ::testing::Values(0, 20),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("keeper_still_behind")
                                                    : std::string("keeper_caught_up");
                         });

// A client joins while the keeper is too far behind to have folded in the
// message sent just before; the stream gives up waiting for it, and sends a
// fresh "initial" once the keeper has it: before the next event, or in place
// of the next keep-alive.
struct LateKeeperCase {
    const char* name;
    bool next_update;  // an update follows the keeper catching up
    std::vector<std::string> expected;
};

class SseLateKeeperTest : public ::testing::TestWithParam<LateKeeperCase> {};

TEST_P(SseLateKeeperTest, AStateThatMissedAMessageIsFollowedByAFreshOne) {
    const LateKeeperCase& c = GetParam();
    asio::io_context io;
    auto [app, keeper] = make_app(R"({"a":0})");
    app->keep_alive = 100ms;
    auto missed = updates({{"a", "1"}});
    app->tx.send(missed);
    Client client(io, app);
    EXPECT_EQ(client.next(), initial_event(R"({"a":0})"));
    set_state(*app, R"({"a":1})", missed->sequence);
    if (c.next_update) {
        app->tx.send(updates({{"b", "2"}}));
    }
    for (const std::string& event : c.expected) {
        EXPECT_EQ(client.next(), event);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SseLateKeeperTest,
    ::testing::Values(LateKeeperCase{"before_the_next_event",
                                     true,
                                     {initial_event(R"({"a":1})"), update_event(R"({"b":2})")}},
                      LateKeeperCase{"in_a_silence",
                                     false,
                                     {initial_event(R"({"a":1})"), ": keep-alive-text\n\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SseTest, ReleasingTheStreamReleasesTheReceiver) {
    asio::io_context io;
    auto [app, keeper] = make_app();
    auto client = std::make_unique<Client>(io, app);
    EXPECT_EQ(app->tx.receiver_count(), 2u);
    client.reset();
    EXPECT_EQ(app->tx.receiver_count(), 1u);
}

}  // namespace
}  // namespace live
