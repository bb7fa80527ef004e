// Instances of a fleet on one NATS server, in process, with short lease and
// snapshot times, fed by one replay upstream on a shared clock: the same
// events under the same ids on every instance; one upstream connection for
// all of them; the holder gone, another takes over, the clients of the
// others see nothing of it and the gone one's resume elsewhere; NATS out of
// reach at the start and for a while later.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "abuse_support.hpp"
#include "nats_server.hpp"

namespace live::e2e::abuse {
namespace {

fleet::FleetOptions quick_fleet(const NatsServer& nats) {
    fleet::FleetOptions options;
    options.settings.servers = {nats.url()};
    options.settings.name = "t";
    options.keep_for = std::chrono::seconds(120);
    options.lease = fleet::LeaseTimes{600ms, 100ms, 50ms, 200ms};
    options.snapshot_every = 500ms;
    options.check_every = 100ms;
    options.stall_limit = 1000ms;
    options.wait = 500ms;
    options.publish_wait = 200ms;
    return options;
}

// An instance of the fleet, fed by `upstream` (through the fixture's own
// gate, opened at once).
LiveSettings in_fleet(const NatsServer& nats, const replay::Server& upstream) {
    LiveSettings settings;
    settings.adjust = [&nats,
                       url = "ws://" + upstream.base() + "/connect"](ServiceOptions& options) {
        options.resume = true;
        options.history = feed::HistoryLimits{std::chrono::minutes(5), std::size_t{64} << 20};
        client::UpstreamSettings to_upstream;
        to_upstream.ws_url = [url] { return std::optional<std::string>(url); };
        options.supervisor.connect = client::supervisor::upstream_connect(to_upstream);
        options.fleet = quick_fleet(nats);
    };
    return settings;
}

replay::Options shared_upstream(std::size_t frames) {
    replay::Options options = upstream_for(paced_session(frames, 10ms, 64));
    options.shared_clock = true;
    return options;
}

std::uint64_t sequence_of(const std::string& id) {
    return std::stoull(id.substr(id.rfind('-') + 1));
}

std::vector<Event> events_of(const std::vector<std::string>& items) {
    std::vector<Event> events;
    for (const std::string& item : items) {
        Event event = parse_item(item);
        if (!event.name.empty()) {
            events.push_back(std::move(event));
        }
    }
    return events;
}

// Where a run of events breaks: an "initial" after the first event, or an
// id that does not follow the one before. Empty when none does.
std::string breaks_in(const std::vector<Event>& events) {
    std::string found;
    for (std::size_t i = 1; i < events.size(); ++i) {
        if (events[i].name == "initial") {
            found += "an initial at " + events[i].id + "; ";
        }
        if (sequence_of(events[i].id) != sequence_of(events[i - 1].id) + 1) {
            found += "after " + events[i - 1].id + " came " + events[i].id + "; ";
        }
    }
    return found;
}

bool wait_state(LiveService& live) {
    return wait_upstream_state(live);
}

TEST(FleetTest, EveryInstanceSendsTheSameEventsUnderTheSameIdsOverOneUpstreamConnection) {
    NatsServer nats;
    replay::Server upstream(shared_upstream(600));
    LiveService a(upstream_for(replay::Recording{}), in_fleet(nats, upstream));
    LiveService b(upstream_for(replay::Recording{}), in_fleet(nats, upstream));
    ASSERT_TRUE(wait_state(a) && wait_state(b));
    EXPECT_NE(a.service().fleet_holder(), b.service().fleet_holder());

    auto on_a = Client::get(Protocol::http1, a.port(), "/api/sse");
    auto on_b = Client::get(Protocol::http2, b.port(), "/api/sse", encoding_headers(true));
    EventReader read_a(*on_a, false);
    EventReader read_b(*on_b, true);
    ASSERT_TRUE(read_a.wait_items(60) && read_b.wait_items(60));
    const std::vector<Event> from_a = events_of(read_a.items());
    const std::vector<Event> from_b = events_of(read_b.items());
    EXPECT_EQ(breaks_in(from_a), "");
    EXPECT_EQ(breaks_in(from_b), "");
    // Past each one's initial, the events of one id are the same bytes.
    std::size_t compared = 0;
    for (std::size_t i = 1; i < from_a.size(); ++i) {
        for (std::size_t j = 1; j < from_b.size(); ++j) {
            if (from_b[j].id == from_a[i].id) {
                EXPECT_EQ(from_b[j].data, from_a[i].data) << from_a[i].id;
                EXPECT_EQ(from_b[j].name, from_a[i].name);
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 20u);
    const replay::Received received = upstream.received();
    EXPECT_EQ(received.websockets.accepted, 1u);
    EXPECT_EQ(received.websockets.most_open, 1u);
}

TEST(FleetTest, TheHolderGoneAnotherTakesOverAndItsClientsResumeOnTheOthers) {
    constexpr std::size_t frames = 800;
    NatsServer nats;
    replay::Server upstream(shared_upstream(frames));
    auto first =
        std::make_unique<LiveService>(upstream_for(replay::Recording{}), in_fleet(nats, upstream));
    ASSERT_TRUE(wait_state(*first));
    ASSERT_TRUE(first->service().fleet_holder());
    LiveService second(upstream_for(replay::Recording{}), in_fleet(nats, upstream));
    ASSERT_TRUE(wait_state(second));
    EXPECT_FALSE(second.service().fleet_holder());

    auto on_holder = Client::get(Protocol::http1, first->port(), "/api/sse");
    auto on_follower = Client::get(Protocol::http1, second.port(), "/api/sse");
    EventReader read_holder(*on_holder, false);
    EventReader read_follower(*on_follower, false);
    ASSERT_TRUE(read_holder.wait_items(30) && read_follower.wait_items(30));
    read_holder.catch_up();
    const std::string last_on_holder = events_of(read_holder.items()).back().id;
    on_holder->close();

    const auto gone = std::chrono::steady_clock::now();
    first.reset();
    ASSERT_TRUE(eventually([&] { return second.service().fleet_holder(); }));
    const auto taken_over = std::chrono::steady_clock::now() - gone;
    // A stopping holder gives the lease up: no wait for it to age out.
    EXPECT_LT(taken_over, 600ms);

    // The gone instance's client, back on the other with its last id.
    HeaderList headers;
    headers.emplace_back("last-event-id", last_on_holder);
    auto back = Client::get(Protocol::http1, second.port(), "/api/sse", headers);
    EventReader read_back(*back, false);
    ASSERT_TRUE(read_back.wait_items(20));
    const std::vector<Event> resumed = events_of(read_back.items());
    ASSERT_FALSE(resumed.empty());
    EXPECT_EQ(resumed.front().name, "update");
    EXPECT_EQ(sequence_of(resumed.front().id), sequence_of(last_on_holder) + 1);
    EXPECT_EQ(breaks_in(resumed), "");

    // The follower's client read on to the end of the play: nothing missed,
    // nothing twice, no initial; its view is the state.
    View view;
    std::size_t applied = 0;
    ASSERT_TRUE(on_follower->read_until([&] {
        read_follower.catch_up();
        for (; applied < read_follower.items().size(); ++applied) {
            view.apply(read_follower.items()[applied]);
        }
        return current_lap(view.state()) == frames;
    }));
    EXPECT_EQ(breaks_in(events_of(read_follower.items())), "");
    EXPECT_EQ(view.state(), second.state());
    EXPECT_EQ(upstream.received().websockets.most_open, 1u);
}

TEST(FleetTest, NatsOutOfReachAtTheStartAndLaterTheInstanceServesAndCatchesUp) {
    constexpr std::size_t frames = 600;
    NatsServer nats;
    nats.stop();
    replay::Server upstream(shared_upstream(frames));
    LiveService live(upstream_for(replay::Recording{}), in_fleet(nats, upstream));
    // Serving, without a feed.
    auto health = Client::get(Protocol::http1, live.port(), "/api/health");
    ASSERT_TRUE(health->wait_complete());
    EXPECT_EQ(health->head().status, 200);
    nats.start();
    ASSERT_TRUE(wait_state(live));

    auto client = Client::get(Protocol::http1, live.port(), "/api/sse");
    EventReader reader(*client, false);
    ASSERT_TRUE(reader.wait_items(20));
    // Out of reach for a while: the stream stays open, and afterwards goes on
    // to the same state as a fresh client's.
    nats.stop();
    std::this_thread::sleep_for(1500ms);
    nats.start();
    View view;
    std::size_t applied = 0;
    ASSERT_TRUE(client->read_until([&] {
        reader.catch_up();
        for (; applied < reader.items().size(); ++applied) {
            view.apply(reader.items()[applied]);
        }
        return current_lap(view.state()) == frames;
    }));
    auto fresh = Client::get(Protocol::http1, live.port(), "/api/sse");
    EventReader fresh_reader(*fresh, false);
    ASSERT_TRUE(fresh_reader.wait_items(2));
    View fresh_view;
    fresh_view.apply(fresh_reader.items()[1]);
    EXPECT_EQ(view.state(), fresh_view.state());
    EXPECT_EQ(upstream.received().websockets.most_open, 1u);
}

}  // namespace
}  // namespace live::e2e::abuse
