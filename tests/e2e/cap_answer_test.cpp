// A connection past a connection limit: its request is read, an event stream
// is answered with a stream that holds only a retry field of 2 to 10 s (a
// browser's EventSource comes back after it, where any other status would
// end its reconnecting for good), and every other request keeps its 503.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "abuse_support.hpp"

namespace live::e2e::abuse {
namespace {

TEST(CapAnswerTest, AnEventStreamPastALimitIsToldToComeBackLater) {
    struct Row {
        const char* limit;
        std::size_t total;
        std::size_t per_address;
    };
    const Row rows[] = {{"connections", 1, 0}, {"connections per address", 0, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.limit);
        LiveSettings settings;
        settings.server.max_connections = row.total;
        settings.server.max_connections_per_address = row.per_address;
        LiveService live(upstream_for(held_open(replay::Recording{})), settings);
        auto holding = Client::get(Protocol::http1, live.port(), "/api/sse");
        ASSERT_TRUE(live.wait_receivers(2));
        for (const StreamKind& kind : stream_kinds) {
            SCOPED_TRACE(std::string(name_of(kind.protocol)) + (kind.gzip ? ", gzip" : ", plain"));
            auto refused =
                Client::get(kind.protocol, live.port(), "/api/sse", encoding_headers(kind.gzip));
            ASSERT_TRUE(refused->wait_complete());
            EXPECT_EQ(refused->head().status, 200);
            EXPECT_EQ(refused->head().header("content-type"), "text/event-stream");
            std::string text;
            for (const std::string& piece : decode_pieces(refused->pieces(), kind.gzip)) {
                text += piece;
            }
            const std::vector<std::string> items = split_items(text);
            ASSERT_EQ(items.size(), 1u);
            const Event retry = parse_item(items[0]);
            EXPECT_GE(retry.retry, 2000u);
            EXPECT_LE(retry.retry, 10000u);
        }
        // Any other request: 503 with the time to come back.
        for (const Protocol protocol : {Protocol::http1, Protocol::http2}) {
            auto busy = fetch(protocol, live.port(), "GET", "/api/health");
            EXPECT_EQ(busy->head().status, 503);
            EXPECT_EQ(busy->head().header("retry-after"), "5");
        }
        // The stream that holds the slot was never disturbed.
        EXPECT_FALSE(holding->ended());
        EXPECT_EQ(live.receivers(), 2u);
    }
}

}  // namespace
}  // namespace live::e2e::abuse
