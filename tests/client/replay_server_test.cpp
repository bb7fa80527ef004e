// The replay upstream as the fleet tests use it: the count of WebSocket
// connections open at once, and one session shared by every connection.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/client.hpp"
#include "data/json.hpp"
#include "data/merge.hpp"
#include "harness.hpp"
#include "replay/server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using client_test::run;
using client_test::settings_for;

// Every text frame as it came, the subscription reply included.
std::optional<client::Message> raw_parser(std::string text) {
    client::message::Updates updates;
    updates.updates.push_back(client::message::Update{"raw", data::Value(std::move(text))});
    return client::Message(std::move(updates));
}

std::string text_of(const client::Message& message) {
    return std::get<client::message::Updates>(message).updates.at(0).document.as_string();
}

using SharedSettings = std::shared_ptr<const client::UpstreamSettings>;

asio::awaitable<client::Result<client::MessageStream>> open_raw_stream(SharedSettings settings) {
    client::Result<client::Connection> connection = co_await client::init(*settings);
    if (!connection) {
        co_return result::fail(std::move(connection).error());
    }
    co_return client::parse_stream_with(std::move(connection).value(), raw_parser);
}

// Polls the server's counts without blocking the client's loop, which closes
// the sockets released.
asio::awaitable<bool> counts_become(const replay::Server& server,
                                    replay::WebsocketCounts expected) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int polls = 0; polls < 1000; ++polls) {
        const replay::WebsocketCounts c = server.received().websockets;
        if (c.accepted == expected.accepted && c.open == expected.open &&
            c.most_open == expected.most_open) {
            co_return true;
        }
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return false;
}

std::string describe(const replay::WebsocketCounts& c) {
    return std::to_string(c.accepted) + " accepted, " + std::to_string(c.open) + " open, " +
           std::to_string(c.most_open) + " at most";
}

// Two connections at once, then one after the other has gone: the highest
// count stays 2, and the callback saw every change in order.
asio::awaitable<bool> two_then_one(SharedSettings settings, const replay::Server* server) {
    auto first = co_await open_raw_stream(settings);
    {
        auto second = co_await open_raw_stream(settings);
        if (!first || !second || !co_await counts_become(*server, {2, 2, 2})) {
            co_return false;
        }
    }  // the second connection is released here
    if (!co_await counts_become(*server, {2, 1, 2})) {
        co_return false;
    }
    auto third = co_await open_raw_stream(settings);
    if (!third) {
        co_return false;
    }
    co_return co_await counts_become(*server, {3, 2, 2});
}

TEST(ReplayConnections, CountsOpenAtOnceAndEveryChange) {
    auto seen = std::make_shared<std::vector<std::string>>();
    auto seen_mutex = std::make_shared<std::mutex>();
    replay::Options options;
    options.hold = true;
    options.on_websockets = [seen, seen_mutex](const replay::WebsocketCounts& counts) {
        std::lock_guard lock(*seen_mutex);
        seen->push_back(describe(counts));
    };
    replay::Server server(std::move(options));
    auto settings =
        std::make_shared<const client::UpstreamSettings>(settings_for(server.base(), false));

    ASSERT_TRUE(run(two_then_one(settings, &server))) << describe(server.received().websockets);
    ASSERT_TRUE(
        server.wait_for([](const replay::Received& r) { return r.websockets.open == 0; }, 5s))
        << describe(server.received().websockets);
    std::lock_guard lock(*seen_mutex);
    EXPECT_EQ(*seen, (std::vector<std::string>{
                         "1 accepted, 1 open, 1 at most", "2 accepted, 2 open, 2 at most",
                         "2 accepted, 1 open, 2 at most", "3 accepted, 2 open, 2 at most",
                         "3 accepted, 1 open, 2 at most", "3 accepted, 0 open, 2 at most"}));
}

asio::awaitable<bool> opens(SharedSettings settings) {
    co_return static_cast<bool>(co_await open_raw_stream(std::move(settings)));
}

TEST(ReplayConnections, RefusedUpgradesAreNotCounted) {
    replay::Options options;
    options.faults.upgrade = replay::UpgradeFault::unauthorized;
    replay::Server server(std::move(options));
    auto settings =
        std::make_shared<const client::UpstreamSettings>(settings_for(server.base(), false));
    EXPECT_FALSE(run(opens(settings)));
    ASSERT_TRUE(
        server.wait_for([](const replay::Received& r) { return r.closed_connections >= 2; }, 5s));
    EXPECT_EQ(server.received().websockets.accepted, 0u);
    EXPECT_EQ(server.received().websockets.most_open, 0u);
}

// What a connection to a shared clock read: the subscription reply's state,
// and the frames after it.
struct Joined {
    data::Value state;
    std::vector<std::string> frames;
};

// Reads the reply and then frames until the folded state equals `final`.
asio::awaitable<std::optional<Joined>> read_until(client::MessageStream& stream,
                                                  const data::Value* final) {
    std::optional<client::Message> reply = co_await stream.next();
    if (!reply) {
        co_return std::nullopt;
    }
    auto parsed = data::read_json(text_of(*reply));
    const data::Value* state = parsed ? data::find_pointer(*parsed, "/R") : nullptr;
    if (state == nullptr) {
        co_return std::nullopt;
    }
    Joined joined{*state, {}};
    data::Value folded = *state;
    while (!(folded == *final)) {
        std::optional<client::Message> message = co_await stream.next();
        if (!message) {
            co_return std::nullopt;
        }
        joined.frames.push_back(text_of(*message));
        auto frame = data::read_json(joined.frames.back());
        if (!frame) {
            co_return std::nullopt;
        }
        for (const data::Value& call : data::find_pointer(*frame, "/M")->as_array()) {
            data::Object wrapper;
            wrapper.insert_or_assign(data::find_pointer(call, "/A/0")->as_string(),
                                     *data::find_pointer(call, "/A/1"));
            data::merge(folded, data::Value(std::move(wrapper)));
        }
    }
    co_return joined;
}

// The first connection starts the clock; the later one joins once the first
// has read its first frame, and reads until it holds `final`.
asio::awaitable<std::optional<Joined>> join_later(SharedSettings settings,
                                                  const data::Value* final) {
    auto first = co_await open_raw_stream(settings);
    if (!first) {
        co_return std::nullopt;
    }
    std::optional<client::Message> reply = co_await first.value().next();
    std::optional<client::Message> frame = co_await first.value().next();
    auto later = co_await open_raw_stream(settings);
    if (!reply || !frame || !later) {
        co_return std::nullopt;
    }
    co_return co_await read_until(later.value(), final);
}

struct FirstAndLater {
    std::optional<Joined> first;
    std::optional<Joined> later;
};

// The first connection reads until it holds `at`; then the frames stop and a
// later connection joins and reads until it holds `at`.
asio::awaitable<FirstAndLater> join_after_the_stop(SharedSettings settings, replay::Server* server,
                                                   const data::Value* at) {
    FirstAndLater seen;
    auto first = co_await open_raw_stream(settings);
    if (!first) {
        co_return seen;
    }
    seen.first = co_await read_until(first.value(), at);
    server->stop_frames();
    auto later = co_await open_raw_stream(settings);
    if (later) {
        seen.later = co_await read_until(later.value(), at);
    }
    co_return seen;
}

SharedSettings no_negotiation(const replay::Server& server) {
    auto settings = std::make_shared<client::UpstreamSettings>();
    settings->ws_url = client_test::fixed_ws_url("ws://" + server.base() + "/connect");
    settings->secure = false;
    return settings;
}

std::string frame_of(const std::string& topic, const std::string& document) {
    return R"({"M":[{"H":"Streaming","M":"feed","A":[")" + topic + "\"," + document +
           R"(,"2024-05-26T13:00:00.000Z"]}]})";
}

TEST(ReplaySharedClock, ALaterConnectionGetsTheStateSoFarAndOnlyTheFramesToCome) {
    struct Case {
        const char* name;
        std::vector<std::string> frames;  // played 40 ms apart
        const char* final;
    };
    const std::string state =
        R"({"LapCount":{"CurrentLap":1,"TotalLaps":50},"RaceControlMessages":{"Messages":[{"Message":"GREEN"}]}})";
    const std::vector<Case> cases = {
        {"values replaced member by member",
         {frame_of("LapCount", R"({"CurrentLap":2})"), frame_of("LapCount", R"({"CurrentLap":3})"),
          frame_of("LapCount", R"({"CurrentLap":4})")},
         R"({"LapCount":{"CurrentLap":4,"TotalLaps":50},"RaceControlMessages":{"Messages":[{"Message":"GREEN"}]}})"},
        {"entries appended through index keys and arrays, then changed by index",
         {frame_of("RaceControlMessages", R"({"Messages":{"1":{"Message":"YELLOW"}}})"),
          frame_of("RaceControlMessages", R"({"Messages":[{"Message":"SC"}]})"),
          frame_of("RaceControlMessages", R"({"Messages":{"0":{"Flag":"CLEAR"}}})")},
         R"({"LapCount":{"CurrentLap":1,"TotalLaps":50},"RaceControlMessages":{"Messages":[{"Flag":"CLEAR","Message":"GREEN"},{"Message":"YELLOW"},{"Message":"SC"}]}})"},
        {"a topic the state did not have",
         {frame_of("TrackStatus", R"({"Status":"1"})"),
          frame_of("TrackStatus", R"({"Status":"4"})"),
          frame_of("LapCount", R"({"CurrentLap":2})")},
         R"({"LapCount":{"CurrentLap":2,"TotalLaps":50},"RaceControlMessages":{"Messages":[{"Message":"GREEN"}]},"TrackStatus":{"Status":"4"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        replay::Options options;
        options.shared_clock = true;
        options.hold = true;
        options.check_credentials = false;
        options.recording.state = state;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            options.recording.frames.push_back(
                replay::Frame{std::chrono::milliseconds(40 * i), c.frames[i]});
        }
        const std::vector<std::string> frames = c.frames;
        replay::Server server(std::move(options));
        auto final = data::read_json(c.final);
        ASSERT_TRUE(final);

        std::optional<Joined> later = run(join_later(no_negotiation(server), &*final));
        ASSERT_TRUE(later) << "the later connection never reached the final state";
        // Whenever it joined, it got the frames played before folded into its
        // state, and each later frame once, in order.
        const std::size_t played = frames.size() - later->frames.size();
        EXPECT_GE(played, 1u);
        EXPECT_EQ(later->frames,
                  std::vector<std::string>(frames.begin() + static_cast<std::ptrdiff_t>(played),
                                           frames.end()));
        data::Value expected = *data::read_json(state);
        for (std::size_t i = 0; i < played; ++i) {
            auto frame = data::read_json(frames[i]);
            const data::Value& call = data::find_pointer(*frame, "/M")->as_array().at(0);
            data::Object wrapper;
            wrapper.insert_or_assign(data::find_pointer(call, "/A/0")->as_string(),
                                     *data::find_pointer(call, "/A/1"));
            data::merge(expected, data::Value(std::move(wrapper)));
        }
        EXPECT_EQ(data::to_json(later->state), data::to_json(expected));
    }
}

TEST(ReplaySharedClock, AfterTheFramesStopALaterConnectionGetsTheStateAsItStopped) {
    replay::Options options;
    options.shared_clock = true;
    options.check_credentials = false;
    options.recording.state = R"({"LapCount":{"CurrentLap":1}})";
    options.recording.frames = {
        replay::Frame{0ms, frame_of("LapCount", R"({"CurrentLap":2})")},
        replay::Frame{std::chrono::hours(1), frame_of("LapCount", R"({"CurrentLap":3})")}};
    replay::Server server(std::move(options));
    auto stopped = data::read_json(R"({"LapCount":{"CurrentLap":2}})");

    FirstAndLater seen = run(join_after_the_stop(no_negotiation(server), &server, &*stopped));
    ASSERT_TRUE(seen.first && seen.later);
    EXPECT_EQ(seen.first->frames.size(), 1u);
    EXPECT_EQ(data::to_json(seen.later->state), data::to_json(*stopped));
    EXPECT_TRUE(seen.later->frames.empty());
}

TEST(ReplaySharedClock, DoesNotLoop) {
    replay::Options options;
    options.shared_clock = true;
    options.loop = true;
    EXPECT_THROW(replay::Server{options}, std::runtime_error);
}

}  // namespace
