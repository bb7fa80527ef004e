// Event-stream clients that never read, with small receive buffers, while
// the feed runs fast: they fall behind, the others do not notice, and what
// the service keeps for them is bounded by the broadcast ring and one chunk
// each, not by how much of the feed they missed.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "abuse_support.hpp"
#include "data/json.hpp"

namespace live::e2e::abuse {
namespace {

constexpr std::size_t stuck_clients = sanitized ? 16 : 40;
constexpr std::size_t frames = 300;
constexpr std::size_t bulk = 16 * 1024;

TEST(AbuseStuckTest, ClientsThatNeverReadFallBehindWithoutHoldingUpOthersOrHoardingMemory) {
    // About 16 KB a frame, a frame every 4 ms (8 under sanitizers): each stuck
    // client misses close to 5 MB.
    // The frames start a second after the state, once the stuck clients are in.
    const replay::Recording recording = paced_session(frames, sanitized ? 8ms : 4ms, bulk, 1s);
    const std::vector<std::string> expected = expected_events(recording);
    LiveSettings settings;
    settings.connections = 1;
    LiveService live(upstream_for(recording), settings);
    Watcher watcher(live.port());
    live.open_upstream();
    ASSERT_TRUE(wait_upstream_state(live));
    const Baseline baseline;

    ClientOptions never_read;
    never_read.receive_buffer = 4096;
    never_read.window = 65535;
    std::vector<std::unique_ptr<Client>> stuck;
    for (std::size_t i = 0; i < stuck_clients; ++i) {
        const StreamKind& kind = stream_kinds[i % std::size(stream_kinds)];
        const HeaderList headers = encoding_headers(kind.gzip);
        stuck.push_back(Client::get(kind.protocol, live.port(), "/api/sse", headers, never_read));
    }
    ASSERT_TRUE(live.wait_receivers(2 + stuck_clients));

    // The whole session goes out while they read nothing.
    ASSERT_TRUE(eventually([&] { return current_lap(live.state()) == frames; }));
    // Still connected and still behind: the service waits for them without
    // buffering what they missed.
    EXPECT_EQ(live.receivers(), 2 + stuck_clients);
    const std::size_t growth = baseline.resident_growth();
    const std::size_t missed = stuck_clients * frames * bulk;
    if constexpr (!sanitized) {
        // Unbounded buffering would hold `missed` bytes (about 190 MB); one
        // ring, one chunk and one compressor per client hold a few tens of MB.
        EXPECT_LT(growth, missed / 4) << "resident memory grew by " << growth << " bytes";
    }
    EXPECT_TRUE(health_answers(live.port()));
    EXPECT_TRUE(health_answers(live.port(), Protocol::http2));

    // The watcher received the whole session, exactly.
    watcher.stop();
    EXPECT_EQ(watcher.check_prefix(expected, expected.size()), "");

    // A stuck client that reads at last gets a fresh initial state in place
    // of what it lost, and it ends with the live state.
    EventReader late(*stuck.front(), stream_kinds[0].gzip);
    View view;
    std::size_t applied = 0;
    std::size_t initials = 0;
    EXPECT_TRUE(late.client().read_until([&] {
        late.catch_up();
        for (; applied < late.items().size(); ++applied) {
            initials += parse_item(late.items()[applied]).name == "initial" ? 1 : 0;
            view.apply(late.items()[applied]);
        }
        return current_lap(view.state()) == frames;
    }));
    EXPECT_GE(initials, 2u) << "the stuck client never fell behind";
    EXPECT_EQ(data::to_json(view.state()), data::to_json(live.state()));

    stuck.clear();
    EXPECT_TRUE(live.wait_receivers(2)) << live.receivers() << " receivers left";
    EXPECT_TRUE(baseline.descriptors_back())
        << open_descriptors() << " descriptors open, " << baseline.descriptors << " before:\n"
        << describe_descriptors();
}

}  // namespace
}  // namespace live::e2e::abuse
