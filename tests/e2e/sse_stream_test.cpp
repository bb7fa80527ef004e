// The event stream over the wire, HTTP/1.1 and HTTP/2, plain and gzip: the
// exact events of a replayed session, upstream reconnects, keep-alives, and
// the count of open streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "event_reader.hpp"
#include "live_fixture.hpp"
#include "log/capture.hpp"
#include "sse_client.hpp"
#include "sse_text.hpp"
#include "test_support/generated_session.hpp"

namespace live::e2e {
namespace {

constexpr std::string_view gzip_magic = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff";
constexpr std::string_view cors_vary =
    "origin, access-control-request-method, access-control-request-headers";

struct Row {
    Protocol protocol;
    bool gzip;
};

constexpr Row every_kind[] = {
    {Protocol::http1, false},
    {Protocol::http2, false},
    {Protocol::http1, true},
    {Protocol::http2, true},
};

std::string describe(const Row& row) {
    return std::string(name_of(row.protocol)) + (row.gzip ? " gzip" : " plain");
}

// One event stream per row, all on the same service.
struct Streams {
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::unique_ptr<EventReader>> readers;

    Streams(const LiveService& live, const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            clients.push_back(
                Client::get(row.protocol, live.port(), "/api/sse", encoding_headers(row.gzip)));
            readers.push_back(std::make_unique<EventReader>(*clients.back(), row.gzip));
        }
    }

    // Reads every stream in turn (so that none stalls on its flow control
    // while another is read) until each holds `count` items.
    bool wait_items(std::size_t count) {
        const auto give_up = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < give_up) {
            bool all = true;
            for (auto& reader : readers) {
                all = reader->wait_items(count, 2ms) && all;
            }
            if (all) {
                return true;
            }
        }
        return false;
    }
};

void expect_event_stream_head(const Row& row, const Client& client) {
    const Head& head = client.head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_EQ(head.header("cache-control"), "no-cache");
    EXPECT_EQ(head.header("content-length"), std::nullopt);
    if (row.protocol == Protocol::http1) {
        EXPECT_EQ(head.header("transfer-encoding"), "chunked");
    }
    if (row.gzip) {
        EXPECT_EQ(head.header("content-encoding"), "gzip");
        EXPECT_EQ(head.header("vary"), "accept-encoding");
        ASSERT_FALSE(client.pieces().empty());
        EXPECT_EQ(client.pieces().front().substr(0, gzip_magic.size()), gzip_magic);
    } else {
        EXPECT_EQ(head.header("content-encoding"), std::nullopt);
        EXPECT_EQ(head.header("vary"), cors_vary);
    }
}

TEST(SseStreamTest, TheInitialStateThenOneEventPerUpstreamFrameExactlyAndChunkByChunk) {
    const replay::Recording recording = held_open(test::generated_session(7, 3s));
    LiveService live(upstream_for(recording), {});
    const std::vector<Row> rows(std::begin(every_kind), std::end(every_kind));
    Streams streams(live, rows);
    // Every client holds its first event, so all are subscribed before the
    // upstream sends its state.
    ASSERT_TRUE(streams.wait_items(1));
    live.open_upstream();

    std::vector<std::string> expected = {event_text("initial", data::Object{})};
    for (std::string& event : connection_events(recording)) {
        expected.push_back(std::move(event));
    }
    EXPECT_TRUE(streams.wait_items(expected.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(describe(rows[i]));
        const EventReader& reader = *streams.readers[i];
        expect_event_stream_head(rows[i], *streams.clients[i]);
        EXPECT_EQ(difference(reader.items(), expected), "");
        // Each event can be read (decompressed) as soon as its own bytes are
        // in: no piece mixes the end of one event with the next one.
        EXPECT_EQ(misaligned(reader.decoded(), reader.items()), "");
        if (rows[i].protocol == Protocol::http1) {
            EXPECT_EQ(reader.decoded().size(), reader.items().size()) << "one chunk per event";
        }
    }
}

struct ReconnectRow {
    const char* cause;
    replay::Faults faults;
};

TEST(SseStreamTest, AnUpstreamReconnectReachesOpenStreamsAsAFreshInitialEvent) {
    constexpr std::size_t frames_per_connection = 5;
    replay::Faults dropped;
    dropped.drop_after = frames_per_connection;
    replay::Faults new_session;
    new_session.session_name_after = frames_per_connection;
    const ReconnectRow causes[] = {
        {"the upstream drops the connection", dropped},
        {"the upstream announces a new session", new_session},
    };
    replay::Recording recording = test::generated_session(3, 2s);
    recording.frames.resize(frames_per_connection + 3);
    const std::vector<std::string> one_connection =
        connection_events(recording, frames_per_connection);
    ASSERT_EQ(one_connection.size(), frames_per_connection + 1);

    for (const ReconnectRow& cause : causes) {
        SCOPED_TRACE(cause.cause);
        replay::Options upstream = upstream_for(recording);
        upstream.faults = cause.faults;
        LiveService live(std::move(upstream), {});
        const std::vector<Row> rows = {{Protocol::http1, false}, {Protocol::http2, true}};
        Streams streams(live, rows);
        ASSERT_TRUE(streams.wait_items(1));
        live.open_upstream();

        // Three connections, each replacing the state whole; the streams stay
        // open across them.
        std::vector<std::string> expected = {event_text("initial", data::Object{})};
        for (int connection = 0; connection < 3; ++connection) {
            expected.insert(expected.end(), one_connection.begin(), one_connection.end());
        }
        EXPECT_TRUE(streams.wait_items(expected.size()));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(describe(rows[i]));
            const EventReader& reader = *streams.readers[i];
            std::vector<std::string> received = reader.items();
            received.resize(std::min(received.size(), expected.size()));
            EXPECT_EQ(difference(received, expected), "");
            EXPECT_FALSE(streams.clients[i]->ended());
        }
        EXPECT_GE(live.upstream().received().subscriptions, 3u);
    }
}

TEST(SseStreamTest, ASilentStreamCarriesAKeepAliveCommentAfterEachQuietInterval) {
    constexpr auto interval = 200ms;
    LiveSettings settings;
    settings.keep_alive = interval;
    // The upstream stays held back: nothing but keep-alives follows the
    // initial event.
    LiveService live(upstream_for(held_open(test::generated_session(1, 1s))), settings);
    const std::vector<Row> rows(std::begin(every_kind), std::end(every_kind));
    Streams streams(live, rows);

    constexpr std::size_t items = 4;
    ASSERT_TRUE(streams.wait_items(items));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(describe(rows[i]));
        const EventReader& reader = *streams.readers[i];
        const Client& client = *streams.clients[i];
        expect_event_stream_head(rows[i], client);
        ASSERT_GE(reader.items().size(), items);
        EXPECT_EQ(reader.items()[0], event_text("initial", data::Object{}));
        for (std::size_t k = 1; k < items; ++k) {
            EXPECT_EQ(reader.items()[k], keep_alive_item);
        }
        // Each comment is a piece of its own (for gzip, a compressed chunk of
        // its own that decodes to exactly the comment).
        ASSERT_EQ(reader.decoded().size(), reader.items().size());
        EXPECT_EQ(misaligned(reader.decoded(), reader.items()), "");
        // Not sooner than the interval allows (with room for the delivery of
        // the previous piece being late).
        for (std::size_t k = 1; k < items; ++k) {
            EXPECT_GE(client.arrivals()[k] - client.arrivals()[k - 1], interval / 4)
                << "keep-alive " << k;
        }
    }
}

enum class Departure { close_socket, reset_stream, head_request };

struct DepartureRow {
    const char* how;
    Protocol protocol;
    Departure departure;
};

std::vector<std::string> connection_counts(const logging::Capture& capture) {
    std::vector<std::string> counts;
    for (const auto& line : capture.lines()) {
        if (line.message != "new sse connection") {
            continue;
        }
        EXPECT_EQ(line.level, logging::Level::info);
        EXPECT_EQ(line.target, "live::server::live");
        for (const auto& [name, value] : line.fields) {
            if (name == "connections") {
                counts.push_back(value);
            }
        }
    }
    return counts;
}

TEST(SseStreamTest, TheConnectionCountGoesUpWithEachStreamAndDownWhenAClientLeaves) {
    const DepartureRow departures[] = {
        {"an HTTP/1.1 client closes its socket", Protocol::http1, Departure::close_socket},
        {"an HTTP/2 client resets its stream", Protocol::http2, Departure::reset_stream},
        {"an HTTP/2 client closes its connection", Protocol::http2, Departure::close_socket},
        {"an HTTP/1.1 HEAD request", Protocol::http1, Departure::head_request},
        {"an HTTP/2 HEAD request", Protocol::http2, Departure::head_request},
    };
    logging::Capture capture("live::server::live=info");
    // No keep-alive within the test: a client's departure must be noticed
    // without the service writing to it.
    LiveService live(upstream_for(held_open(test::generated_session(1, 1s))), {});

    auto first = Client::get(Protocol::http1, live.port(), "/api/sse");
    EventReader first_reader(*first, false);
    ASSERT_TRUE(first_reader.wait_items(1));
    EXPECT_EQ(connection_counts(capture), std::vector<std::string>({"2"}));

    for (const DepartureRow& row : departures) {
        SCOPED_TRACE(row.how);
        const std::size_t lines_before = connection_counts(capture).size();
        if (row.departure == Departure::head_request) {
            auto head = fetch(row.protocol, live.port(), "HEAD", "/api/sse");
            ASSERT_TRUE(head->complete());
            EXPECT_EQ(head->head().status, 200);
            EXPECT_TRUE(head->body().empty());
        } else {
            auto client = Client::get(row.protocol, live.port(), "/api/sse");
            EventReader reader(*client, false);
            ASSERT_TRUE(reader.wait_items(1));
            if (row.departure == Departure::reset_stream) {
                ASSERT_TRUE(cancel_stream(*client));
                // The connection stays: hold it open until the count is down.
                EXPECT_TRUE(live.wait_receivers(2));
            }
            client->close();
        }
        const std::vector<std::string> counts = connection_counts(capture);
        ASSERT_EQ(counts.size(), lines_before + 1);
        EXPECT_EQ(counts.back(), "3");
        EXPECT_TRUE(live.wait_receivers(2)) << "the stream of the client that left is still open";
    }

    // A stream opened after all of them counts the first one, the state
    // keeper and itself.
    auto last = Client::get(Protocol::http2, live.port(), "/api/sse");
    EventReader last_reader(*last, false);
    ASSERT_TRUE(last_reader.wait_items(1));
    EXPECT_EQ(connection_counts(capture).back(), "3");
    first->close();
    EXPECT_TRUE(live.wait_receivers(2));
}

}  // namespace
}  // namespace live::e2e
