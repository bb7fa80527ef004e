// Resume over the wire, with ids on: every event has an id and every stream
// starts with a retry field; a client back with the id of its last event
// gets exactly the events it missed, without an "initial"; an id the relay
// cannot continue from gets a fresh "initial", never an error; an upstream
// reconnect whose state an update can reach arrives as that update.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "abuse_support.hpp"
#include "data/json.hpp"

namespace live::e2e::abuse {
namespace {

LiveSettings resuming(std::chrono::steady_clock::duration history = std::chrono::minutes(5)) {
    LiveSettings settings;
    settings.connections = 1;
    settings.adjust = [history](ServiceOptions& options) {
        options.resume = true;
        options.history = feed::HistoryLimits{history, std::size_t{64} << 20};
    };
    return settings;
}

// The sequence of an id "<epoch>-<sequence>".
std::uint64_t sequence_of(const std::string& id) {
    return std::stoull(id.substr(id.rfind('-') + 1));
}

// The events (not the retry field, not keep-alives) of the items from `from`.
std::vector<Event> events_of(const std::vector<std::string>& items, std::size_t from = 0) {
    std::vector<Event> events;
    for (std::size_t i = from; i < items.size(); ++i) {
        Event event = parse_item(items[i]);
        if (!event.name.empty()) {
            events.push_back(std::move(event));
        }
    }
    return events;
}

TEST(SseResumeTest, AClientBackWithItsLastIdGetsExactlyWhatItMissed) {
    constexpr std::size_t frames = 300;
    for (const StreamKind& kind : stream_kinds) {
        SCOPED_TRACE(std::string(name_of(kind.protocol)) + (kind.gzip ? ", gzip" : ", plain"));
        const replay::Recording recording = paced_session(frames, 10ms, 64);
        LiveService live(upstream_for(recording), resuming());
        live.open_upstream();
        ASSERT_TRUE(wait_upstream_state(live));

        // A client follows the stream for a while, then goes.
        auto first =
            Client::get(kind.protocol, live.port(), "/api/sse", encoding_headers(kind.gzip));
        EventReader before(*first, kind.gzip);
        ASSERT_TRUE(before.wait_items(20));
        const Event retry = parse_item(before.items().front());
        EXPECT_GE(retry.retry, 1000u);
        EXPECT_LE(retry.retry, 5000u);
        const std::vector<Event> had = events_of(before.items());
        ASSERT_EQ(had.front().name, "initial");
        first->close();
        const std::uint64_t lap_then = current_lap(live.state());
        ASSERT_TRUE(eventually([&] { return current_lap(live.state()) >= lap_then + 20; }));

        // Back with the id of the last event it had.
        HeaderList headers = encoding_headers(kind.gzip);
        headers.emplace_back("last-event-id", had.back().id);
        auto back = Client::get(kind.protocol, live.port(), "/api/sse", headers);
        EventReader after(*back, kind.gzip);
        View view;
        for (const std::string& item : before.items()) {
            view.apply(item);
        }
        std::size_t applied = 0;
        ASSERT_TRUE(back->read_until([&] {
            after.catch_up();
            for (; applied < after.items().size(); ++applied) {
                view.apply(after.items()[applied]);
            }
            return current_lap(view.state()) == frames;
        }));
        const std::vector<Event> missed = events_of(after.items());
        ASSERT_FALSE(missed.empty());
        // No initial, no gap, no repeat: the ids go on one by one.
        std::uint64_t expected = sequence_of(had.back().id) + 1;
        for (const Event& event : missed) {
            EXPECT_EQ(event.name, "update");
            EXPECT_EQ(sequence_of(event.id), expected++);
        }
        // The client's view is the live state.
        EXPECT_EQ(view.state(), live.state());
    }
}

TEST(SseResumeTest, AnIdTheRelayCannotContinueFromGetsAFreshInitial) {
    const replay::Recording recording = paced_session(400, 10ms, 64);
    // The history keeps a moment only.
    LiveService live(upstream_for(recording), resuming(100ms));
    live.open_upstream();
    ASSERT_TRUE(wait_upstream_state(live));
    auto probe = Client::get(Protocol::http1, live.port(), "/api/sse");
    EventReader reader(*probe, false);
    ASSERT_TRUE(reader.wait_items(3));
    const std::string id = events_of(reader.items()).back().id;
    const std::string epoch = id.substr(0, id.rfind('-'));
    probe->close();
    std::this_thread::sleep_for(300ms);  // past the history's reach

    const struct {
        const char* name;
        std::string header;  // empty: the id in the query instead
        std::string query;
    } rows[] = {
        {"too old", id, ""},
        {"unknown", "not-an-id", ""},
        {"of an earlier run", "1-5", ""},
        {"ahead of the feed", epoch + "-99999999", ""},
        {"malformed sequence", epoch + "-0x10", ""},
        {"in the query, too old", "", "?lastEventId=" + id},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HeaderList headers;
        if (!row.header.empty()) {
            headers.emplace_back("last-event-id", row.header);
        }
        auto client = Client::get(Protocol::http1, live.port(), "/api/sse" + row.query, headers);
        EventReader fresh(*client, false);
        ASSERT_TRUE(fresh.wait_items(2));
        EXPECT_EQ(client->head().status, 200);
        EXPECT_GT(parse_item(fresh.items()[0]).retry, 0u);
        EXPECT_EQ(parse_item(fresh.items()[1]).name, "initial");
    }
}

// Frames that change the lap counter only; with `extra`, the first also adds
// a topic the upstream's state does not have.
replay::Recording laps(std::size_t frames, bool extra) {
    replay::Recording recording;
    recording.state = R"({"LapCount":{"CurrentLap":0},"Stable":{"X":1}})";
    for (std::size_t i = 1; i <= frames; ++i) {
        std::string elements =
            feed_element("LapCount", R"({"CurrentLap":)" + std::to_string(i) + "}");
        if (extra && i == 1) {
            elements += "," + feed_element("Extra", R"({"Y":1})");
        }
        recording.frames.push_back(
            {std::chrono::milliseconds(5 * static_cast<long>(i)), R"({"M":[)" + elements + "]}"});
    }
    return recording;
}

TEST(SseResumeTest, AnUpstreamReconnectArrivesAsAnUpdateWhenOneCanSayIt) {
    constexpr std::size_t frames = 5;
    for (const bool extra : {false, true}) {
        SCOPED_TRACE(extra ? "a topic the new state lacks" : "only values changed");
        replay::Options upstream = upstream_for(laps(frames + 2, extra));
        upstream.faults.drop_after = frames;
        LiveSettings settings = resuming();
        settings.connections = 2;
        LiveService live(std::move(upstream), settings);
        auto client = Client::get(Protocol::http1, live.port(), "/api/sse");
        ASSERT_TRUE(live.wait_receivers(2));
        live.open_upstream();
        EventReader reader(*client, false);
        // retry, {}, the state, five laps, the reconnect, five laps again.
        ASSERT_TRUE(reader.wait_items(2 + 1 + frames + 1 + frames));
        const std::vector<Event> events = events_of(reader.items());
        const Event& reconnect = events.at(2 + frames);
        if (!extra) {
            EXPECT_EQ(reconnect.name, "update");
            EXPECT_EQ(reconnect.data, R"({"lapCount":{"currentLap":0}})");
        } else {
            // The new state lacks a member: no update can remove it.
            EXPECT_EQ(reconnect.name, "initial");
        }
        View view;
        for (const std::string& item : reader.items()) {
            view.apply(item);
        }
        EXPECT_EQ(view.state(), live.state());
    }
}

}  // namespace
}  // namespace live::e2e::abuse
