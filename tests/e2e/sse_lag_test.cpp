// A client that stops reading while the feed runs on falls behind the
// broadcast channel; when it reads again its view must still end up whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "data/json.hpp"
#include "event_reader.hpp"
#include "live_fixture.hpp"
#include "sse_client.hpp"
#include "sse_text.hpp"

namespace live::e2e {
namespace {

// Frames of three updates each: the lap counter (1, 2, ...), a bulky string
// in one of four slots, and a mark of its own that no later frame touches, so
// that a client that misses a frame without being told misses its mark. With
// `entries`, each frame also appends one entry to an array, as race-control
// messages are extended: a client that applies a frame twice holds its entry
// twice.
replay::Recording bulky_session(std::size_t frames, std::size_t bulk, bool entries = false) {
    replay::Recording recording;
    recording.state =
        R"({"LapCount":{"CurrentLap":0},"Bulk":{},"Marks":{},"RaceControlMessages":{"Messages":[]}})";
    std::mt19937_64 random(17);
    for (std::size_t i = 1; i <= frames; ++i) {
        const std::string filler = random_text(random, bulk);
        const std::string n = std::to_string(i);
        const std::string text =
            R"({"M":[)" + feed_element("LapCount", R"({"CurrentLap":)" + n + "}") + "," +
            feed_element("Bulk", R"({"Slot)" + std::to_string(i % 4) + R"(":")" + filler + "\"}") +
            "," + feed_element("Marks", R"({"M)" + n + "\":" + n + "}") +
            (entries
                 ? "," + feed_element("RaceControlMessages", R"({"Messages":[{"Lap":)" + n + "}]}")
                 : "") +
            "]}";
        recording.frames.push_back({std::chrono::milliseconds(3 * i), text});
    }
    return held_open(std::move(recording));
}

struct Row {
    Protocol protocol;
    bool gzip;
    // The HTTP/2 client's flow-control window: a small one stops the server
    // before the socket is full, a large one lets the socket fill, so that
    // the frames the fan-out writes at once are left half sent.
    std::int32_t window = 65535;
};

// Lets the session play while a client with a small receive window reads
// nothing, then lets it read on: it must end with what a new client receives.
void expect_whole_after_falling_behind(const Row& row, const replay::Recording& recording,
                                       std::size_t frames) {
    LiveSettings settings;
    settings.connections = 1;  // one play; the upstream is quiet after it
    settings.keep_alive = 300ms;
    LiveService live(upstream_for(recording), settings);

    const HeaderList headers = encoding_headers(row.gzip);
    ClientOptions small_window;
    small_window.receive_buffer = 4096;
    small_window.window = row.window;
    auto slow = Client::get(row.protocol, live.port(), "/api/sse", headers, small_window);
    EventReader reader(*slow, row.gzip);
    ASSERT_TRUE(reader.wait_items(1));
    live.open_upstream();

    // The client reads nothing while the whole session goes out.
    ASSERT_TRUE(eventually([&] { return current_lap(live.state()) == frames; }))
        << "the live state did not reach the last frame";

    // It reads on until the stream has nothing more to send: a keep-alive
    // comes once everything held has gone out.
    View view;
    std::size_t applied = 0;
    bool drained = false;
    const bool caught_up = slow->read_until([&] {
        reader.catch_up();
        for (; applied < reader.items().size(); ++applied) {
            const std::string& item = reader.items()[applied];
            drained = item == keep_alive_item && current_lap(view.state()) == frames;
            view.apply(item);
        }
        return drained;
    });
    ASSERT_TRUE(caught_up) << "the client's view stopped at lap " << current_lap(view.state());

    auto fresh = Client::get(Protocol::http1, live.port(), "/api/sse");
    EventReader fresh_reader(*fresh, false);
    ASSERT_TRUE(fresh_reader.wait_items(1));
    View fresh_view;
    fresh_view.apply(fresh_reader.items().front());
    EXPECT_EQ(current_lap(fresh_view.state()), frames);
    const std::string held = data::to_json(view.state());
    const std::string live_state = data::to_json(fresh_view.state());
    EXPECT_EQ(held.size(), live_state.size());
    EXPECT_TRUE(held == live_state) << "the slow client's view differs from the live state";

    // It did fall behind, and a fresh "initial" stands at every gap.
    std::size_t updates = 0;
    std::uint64_t last_lap = 0;
    bool initial_since = false;
    for (const std::string& item : reader.items()) {
        const Event event = parse_item(item);
        if (event.name.empty()) {
            continue;  // a keep-alive
        }
        if (event.name == "initial") {
            initial_since = true;
            continue;
        }
        ++updates;
        View one;
        one.apply(item);
        const std::uint64_t lap = current_lap(one.state());
        if (lap > last_lap + 1) {
            EXPECT_TRUE(initial_since)
                << "laps " << last_lap << " to " << lap << " were skipped without an initial event";
        }
        last_lap = lap;
        initial_since = false;
    }
    EXPECT_LT(updates, frames) << "the client never fell behind";
}

constexpr std::size_t frames = 200;
constexpr Row rows[] = {
    {Protocol::http1, false}, {Protocol::http2, true}, {Protocol::http2, false, 16 * 1024 * 1024}};

std::string describe(const Row& row) {
    return std::string(name_of(row.protocol)) + (row.gzip ? " gzip" : " plain") + ", window " +
           std::to_string(row.window);
}

TEST(SseLagTest, AClientThatFellBehindGetsAFreshInitialAndEndsWithTheLiveState) {
    const replay::Recording recording = bulky_session(frames, 32 * 1024);
    for (const Row& row : rows) {
        SCOPED_TRACE(describe(row));
        expect_whole_after_falling_behind(row, recording, frames);
    }
}

// After the fresh "initial" the stream goes on with the messages still held,
// most of which that state already holds: sent again, their array entries
// would be appended a second time in the client's view.
TEST(SseLagTest, AClientThatFellBehindHoldsEachAppendedEntryOnce) {
    const replay::Recording recording = bulky_session(frames, 32 * 1024, true);
    for (const Row& row : rows) {
        SCOPED_TRACE(describe(row));
        expect_whole_after_falling_behind(row, recording, frames);
    }
}

}  // namespace
}  // namespace live::e2e
