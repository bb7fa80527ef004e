// One event stream whose body fails while the loop's fan-out drives it (an
// allocation that fails, say): that client's response ends abnormally, and
// every other client on the same loop, and the service, go on.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "abuse_support.hpp"

namespace live::e2e::abuse {
namespace {

constexpr std::size_t frames = 120;
// The failing stream joins second; its body fails at this poll, once the
// feed runs and the fan-out delivers to it.
constexpr std::size_t failing_stream = 2;
constexpr std::size_t failing_poll = 6;

TEST(DeliveryFailureTest, AStreamWhoseBodyFailsEndsAloneAndEveryOtherClientGoesOn) {
    for (const StreamKind& kind : stream_kinds) {
        SCOPED_TRACE(std::string(name_of(kind.protocol)) + (kind.gzip ? ", gzip" : ", plain"));
        const replay::Recording recording = paced_session(frames, 5ms, 64);
        const std::vector<std::string> expected = expected_events(recording);
        auto polls = std::make_shared<std::atomic<std::size_t>>(0);
        LiveSettings settings;
        settings.connections = 1;
        settings.adjust = [polls](ServiceOptions& options) {
            options.before_poll = [polls](std::size_t stream) {
                if (stream == failing_stream && polls->fetch_add(1) + 1 == failing_poll) {
                    throw std::bad_alloc();
                }
            };
        };
        LiveService live(upstream_for(recording), settings);
        const HeaderList headers = encoding_headers(kind.gzip);
        // The service's two loops take the connections in turn: the second
        // stream shares its loop's fan-out with the fourth.
        std::vector<std::unique_ptr<Client>> clients;
        for (std::size_t i = 1; i <= 4; ++i) {
            clients.push_back(Client::get(kind.protocol, live.port(), "/api/sse", headers));
            ASSERT_TRUE(live.wait_receivers(1 + i));
        }
        Client& failing = *clients[failing_stream - 1];
        live.open_upstream();

        // The failing client's response ends without its end: the HTTP/1.1
        // connection closes before the last chunk, the HTTP/2 stream is reset.
        EXPECT_TRUE(failing.read_until([&] { return failing.ended(); }));
        EXPECT_FALSE(failing.complete());
        // The others receive the whole feed, exactly.
        for (auto& client : clients) {
            if (client.get() == &failing) {
                continue;
            }
            EventReader reader(*client, kind.gzip);
            ASSERT_TRUE(reader.wait_items(expected.size()));
            EXPECT_EQ(difference(reader.items(), expected), "");
        }
        EXPECT_TRUE(live.wait_receivers(4));
        EXPECT_TRUE(health_answers(live.port()));
        EXPECT_TRUE(health_answers(live.port(), Protocol::http2));
    }
}

}  // namespace
}  // namespace live::e2e::abuse
