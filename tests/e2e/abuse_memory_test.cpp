// Clients that never read, each joined on another version of a large live
// state: the connection cap refuses the ones past it, the write timeout
// closes the others, and what they held goes back.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "abuse_support.hpp"
#include "test_support/eventually.hpp"

namespace live::e2e::abuse {
namespace {

// Bytes the allocator has handed out and not got back (glibc).
std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

constexpr std::size_t attempts = sanitized ? 16 : 48;
constexpr std::size_t cap = attempts * 3 / 4;
// Four slots of this much: a state of about 256 KB, and events of 64 KB.
constexpr std::size_t bulk = 64 * 1024;

TEST(AbuseMemoryTest, StuckClientsOnChangingStatesAreCappedClosedAndReleased) {
    // A new version of the state every 40 ms for 48 s: each stuck client
    // joins on a version of its own.
    const replay::Recording recording = paced_session(1200, 40ms, bulk, 200ms);
    LiveSettings settings;
    settings.server.write_timeout = 3s;
    settings.server.max_connections = cap;
    LiveService live(upstream_for(recording), settings);
    live.open_upstream();
    ASSERT_TRUE(wait_upstream_state(live));
    // Once the ring is full of large events, the feed holds what it will hold.
    ASSERT_TRUE(eventually([&] { return current_lap(live.state()) >= 64; }));
    const Baseline baseline;
    const std::size_t heap_before = heap_in_use();

    ClientOptions never_read;
    never_read.receive_buffer = 4096;
    never_read.window = 65535;
    // Two waves of stuck clients: what the first leaves behind (the
    // allocator's caches, the larger buffers of a busier feed) the second
    // reuses; what a client held goes back when its connection closes.
    struct Wave {
        std::size_t refused = 0;
        std::size_t heap_peak = 0;
        std::size_t heap_after = 0;
        std::size_t resident_peak = 0;
    };
    std::vector<Wave> waves;
    for (int round = 0; round < 2; ++round) {
        Wave wave;
        std::vector<std::unique_ptr<Client>> stuck;
        for (std::size_t i = 0; i < attempts; ++i) {
            const StreamKind& kind = stream_kinds[i % std::size(stream_kinds)];
            const HeaderList headers = encoding_headers(kind.gzip);
            if (i >= cap) {
                // Past the cap: an event stream that tells the client to come
                // back later, and ends.
                auto client = Client::get(Protocol::http1, live.port(), "/api/sse");
                client->wait_complete();
                wave.refused +=
                    client->head().status == 200 && client->body().starts_with("retry: ") ? 1 : 0;
                continue;
            }
            stuck.push_back(
                Client::get(kind.protocol, live.port(), "/api/sse", headers, never_read));
            std::this_thread::sleep_for(40ms);  // the next one joins on the next version
        }
        // While they are stuck, and until the write timeout has closed them all.
        const bool all_closed = test::eventually(
            [&] {
                wave.resident_peak = std::max(wave.resident_peak, baseline.resident_growth());
                wave.heap_peak = std::max(wave.heap_peak, heap_in_use());
                return live.service().connections() == 0;
            },
            30s);
        EXPECT_TRUE(all_closed) << live.service().connections() << " connections left";
        wave.heap_after = heap_in_use();
        EXPECT_EQ(wave.refused, attempts - cap);
        EXPECT_EQ(live.receivers(), 1u);  // no stream left
        waves.push_back(wave);
    }
    const auto growth = [&](std::size_t now) {
        return now > heap_before ? static_cast<double>(now - heap_before) : 0.0;
    };
    for (std::size_t w = 0; w < waves.size(); ++w) {
        std::printf(
            "wave %zu: %zu stuck, %zu refused; heap in use +%.1f MB at the peak, "
            "+%.1f MB once closed; resident +%.1f MB at the peak\n",
            w + 1, cap, waves[w].refused, growth(waves[w].heap_peak) / 1e6,
            growth(waves[w].heap_after) / 1e6, waves[w].resident_peak / 1e6);
    }
    if constexpr (!sanitized) {
        // Each could hold a state of its own (256 KB, and its compressed
        // form) and a chunk; what they miss (over a megabyte a second each)
        // is not kept.
        for (const Wave& wave : waves) {
            EXPECT_LT(growth(wave.heap_peak), cap * 3.0 * 4 * bulk + 16e6);
        }
        // Nothing stays for clients that are gone: the second wave leaves no
        // more behind than the first.
        EXPECT_LT(growth(waves[1].heap_after), growth(waves[0].heap_after) + 2e6);
    }
    EXPECT_TRUE(health_answers(live.port()));
    EXPECT_TRUE(baseline.descriptors_back())
        << open_descriptors() << " descriptors open, " << baseline.descriptors << " before:\n"
        << describe_descriptors();
}

}  // namespace
}  // namespace live::e2e::abuse
