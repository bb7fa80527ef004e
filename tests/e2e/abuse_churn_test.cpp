// Event-stream clients that come and go by the thousand, over HTTP/1.1 and
// HTTP/2, plain and gzip, leaving at every stage of their response: the
// service must release each one (its socket, its broadcast receiver, its
// memory) and keep serving the client that stays.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "abuse_support.hpp"

namespace live::e2e::abuse {
namespace {

// Scaled down under the sanitizers, where one cycle costs 3 to 10 times more.
constexpr std::size_t cycles = sanitized ? 1'000 : 10'000;
constexpr std::size_t client_threads = 4;
constexpr auto churn_limit = 150s;

enum class Leave { at_once, after_head, after_initial };

struct Kind {
    Protocol protocol;
    bool gzip;
    Leave leave;
};

// Every combination, taken in turn by the cycles.
constexpr Kind kinds[] = {
    {Protocol::http1, false, Leave::at_once},       {Protocol::http1, false, Leave::after_head},
    {Protocol::http1, false, Leave::after_initial}, {Protocol::http1, true, Leave::at_once},
    {Protocol::http1, true, Leave::after_head},     {Protocol::http1, true, Leave::after_initial},
    {Protocol::http2, false, Leave::at_once},       {Protocol::http2, false, Leave::after_head},
    {Protocol::http2, false, Leave::after_initial}, {Protocol::http2, true, Leave::at_once},
    {Protocol::http2, true, Leave::after_head},     {Protocol::http2, true, Leave::after_initial},
};

struct Tally {
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failed{0};
};

// One client: connects, asks for the stream, leaves at its stage.
bool cycle(std::uint16_t port, const Kind& kind) {
    const HeaderList headers = encoding_headers(kind.gzip);
    auto client = Client::get(kind.protocol, port, "/api/sse", headers);
    switch (kind.leave) {
        case Leave::at_once:
            break;
        case Leave::after_head:
            if (!client->wait_head() || client->head().status != 200) {
                return false;
            }
            break;
        case Leave::after_initial: {
            EventReader reader(*client, kind.gzip);
            if (!reader.wait_items(1) || parse_item(reader.items().front()).name != "initial") {
                return false;
            }
            break;
        }
    }
    client->close();
    return true;
}

void churn(std::uint16_t port, std::size_t first, std::size_t count,
           std::chrono::steady_clock::time_point give_up, Tally* tally) {
    for (std::size_t i = first; i < first + count; ++i) {
        if (std::chrono::steady_clock::now() > give_up) {
            return;
        }
        bool ok = false;
        try {
            ok = cycle(port, kinds[i % std::size(kinds)]);
        } catch (const std::exception&) {
            ok = false;  // could not connect or send
        }
        (ok ? tally->done : tally->failed).fetch_add(1);
    }
}

TEST(AbuseChurnTest,
     ThousandsOfStreamsComingAndGoingAreAllReleasedAndTheStayingClientMissesNothing) {
    // A frame every 20 ms for a minute: the feed runs through the churn.
    const replay::Recording recording = paced_session(3000, 20ms, 256);
    const std::vector<std::string> expected = expected_events(recording);
    LiveService live(upstream_for(recording), {});
    Watcher watcher(live.port());
    live.open_upstream();
    ASSERT_TRUE(eventually([&] { return current_lap(live.state()) > 0; }));
    // Warm up each kind once, so that what the first use of a kind allocates
    // for good (thread-local buffers, nghttp2's and zlib's first tables) is
    // in the baseline.
    for (const Kind& kind : kinds) {
        ASSERT_TRUE(cycle(live.port(), kind));
    }
    ASSERT_TRUE(live.wait_receivers(2));
    const Baseline baseline;

    Tally tally;
    const auto give_up = std::chrono::steady_clock::now() + churn_limit;
    std::vector<std::thread> threads;
    const std::size_t share = cycles / client_threads;
    for (std::size_t t = 0; t < client_threads; ++t) {
        threads.emplace_back(churn, live.port(), t * share, share, give_up, &tally);
    }
    // The service answers others while the churn goes on.
    bool health_during =
        health_answers(live.port()) && health_answers(live.port(), Protocol::http2);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(health_during);
    EXPECT_EQ(tally.failed.load(), 0u);
    EXPECT_EQ(tally.done.load(), share * client_threads) << "the churn ran out of time";

    // Every stream let go: only the state keeper and the watcher receive.
    EXPECT_TRUE(live.wait_receivers(2)) << live.receivers() << " receivers left";
    EXPECT_TRUE(baseline.descriptors_back())
        << open_descriptors() << " descriptors open, " << baseline.descriptors << " before:\n"
        << describe_descriptors();
    if constexpr (!sanitized) {
        // A stream that kept only its compressor (about 300 KB) would hold
        // hundreds of megabytes after this many cycles.
        EXPECT_LT(baseline.resident_growth(), 48u << 20);
    }
    EXPECT_TRUE(health_answers(live.port()));

    // The watcher received every event up to now, in order, without a gap.
    watcher.stop();
    const std::size_t seen = watcher.reader().items().size();
    EXPECT_GT(seen, 2u);
    EXPECT_EQ(watcher.check_prefix(expected, seen + 3), "");
}

// A client that joins while the feed runs fast must receive, after its
// initial state, the very next update: a message the fan-out sent before the
// client subscribed, but that the state keeper had not yet applied when the
// state was copied, would otherwise be in neither.
TEST(AbuseChurnTest,
     AClientJoiningWhileTheFeedRunsMissesNoUpdateBetweenItsInitialStateAndItsEvents) {
    constexpr std::size_t joins = sanitized ? 200 : 800;
    constexpr std::size_t join_threads = 4;
    // A frame every millisecond, each a sizeable merge for the state keeper.
    const replay::Recording recording = paced_session(30'000, 1ms, 1024);
    LiveService live(upstream_for(recording), {});
    live.open_upstream();
    ASSERT_TRUE(eventually([&] { return current_lap(live.state()) > 0; }));

    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> gaps{0};
    std::atomic<std::size_t> failed{0};
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    auto join = [&](std::size_t index) {
        for (std::size_t i = 0; i < joins / join_threads; ++i) {
            if (std::chrono::steady_clock::now() > give_up) {
                return;
            }
            const Kind& kind = kinds[(index + i) % std::size(kinds)];
            const HeaderList headers = encoding_headers(kind.gzip);
            auto client = Client::get(kind.protocol, live.port(), "/api/sse", headers);
            EventReader reader(*client, kind.gzip);
            // The initial state (and a fresh one, if the stream sends it),
            // then the first update event.
            View view;
            std::size_t seen = 0;
            std::optional<std::uint64_t> first_update;
            const bool read = reader.client().read_until([&] {
                reader.catch_up();
                for (; seen < reader.items().size() && !first_update; ++seen) {
                    const std::string& item = reader.items()[seen];
                    if (parse_item(item).name == "update") {
                        View update;
                        update.apply(item);
                        first_update = current_lap(update.state());
                    } else {
                        view.apply(item);
                    }
                }
                return first_update.has_value();
            });
            if (!read) {
                failed.fetch_add(1);
                continue;
            }
            if (*first_update != current_lap(view.state()) + 1) {
                gaps.fetch_add(1);
            }
            done.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < join_threads; ++t) {
        threads.emplace_back(join, t);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_EQ(done.load(), joins) << "the joins ran out of time";
    EXPECT_EQ(gaps.load(), 0u) << "clients whose first update did not follow their initial state";
    EXPECT_TRUE(live.wait_receivers(1));
}

}  // namespace
}  // namespace live::e2e::abuse
