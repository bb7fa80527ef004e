// The metrics listener over the wire: what it answers, and the counts it
// shows while clients follow the feed on both protocols, plain and gzip.
#include <gtest/gtest.h>

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "abuse_support.hpp"
#include "event_reader.hpp"
#include "live_fixture.hpp"
#include "metered_service.hpp"
#include "metrics/metrics.hpp"
#include "sse_client.hpp"
#include "sse_text.hpp"
#include "test_support/generated_session.hpp"

namespace live::e2e {
namespace {

std::string streams_series(std::string_view encoding, std::string_view protocol) {
    return "live_event_streams_open{encoding=\"" + std::string(encoding) + "\",protocol=\"" +
           std::string(protocol) + "\"}";
}

TEST(MetricsTest, TheListenerAnswersMetricsAloneAndTheServicePortDoesNot) {
    MeteredService service;
    struct Row {
        Protocol protocol;
        bool on_metrics_port;
        const char* method;
        const char* target;
        int status;
    };
    const Row rows[] = {
        {Protocol::http1, true, "GET", "/metrics", 200},
        {Protocol::http2, true, "GET", "/metrics", 200},
        {Protocol::http1, true, "GET", "/metrics?name=x", 200},
        {Protocol::http1, true, "HEAD", "/metrics", 200},
        {Protocol::http2, true, "HEAD", "/metrics", 200},
        {Protocol::http1, true, "POST", "/metrics", 405},
        {Protocol::http1, true, "GET", "/metrics/", 404},
        {Protocol::http1, true, "GET", "/", 404},
        {Protocol::http1, true, "GET", "/api/health", 404},
        {Protocol::http2, true, "GET", "/api/sse", 404},
        {Protocol::http1, false, "GET", "/metrics", 404},
        {Protocol::http2, false, "GET", "/metrics", 404},
        {Protocol::http1, false, "HEAD", "/metrics", 404},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(name_of(row.protocol)) + " " + row.method + " " + row.target +
                     (row.on_metrics_port ? " on the metrics port" : " on the service's port"));
        const std::uint16_t port =
            row.on_metrics_port ? service.metrics_port() : service.live().port();
        auto client = Client::open(row.protocol, port, row.method, row.target);
        ASSERT_TRUE(client->wait_complete());
        EXPECT_EQ(client->head().status, row.status);
        if (row.status == 405) {
            EXPECT_EQ(client->head().header("allow"), "GET,HEAD");
        }
        if (row.status != 200) {
            continue;
        }
        EXPECT_EQ(client->head().header("content-type"),
                  "text/plain; version=0.0.4; charset=utf-8");
        // No CORS on the scrapers' listener.
        EXPECT_EQ(client->head().header("access-control-allow-origin"), std::nullopt);
        if (std::string_view(row.method) == "HEAD") {
            EXPECT_EQ(client->body(), "");
            EXPECT_NE(client->head().header("content-length"), std::nullopt);
        } else {
            EXPECT_NE(client->body().find("# TYPE live_event_streams_open gauge\n"),
                      std::string::npos);
        }
    }
}

TEST(MetricsTest, CountsTheFeedAndTheOpenStreamsByProtocolAndEncoding) {
    MeteredService service;
    LiveService& live = service.live();
    // Before the upstream is let through, the feed has nothing.
    EXPECT_EQ(service.sample("live_upstream_connected"), 0.0);
    EXPECT_EQ(service.sample("live_upstream_messages_received_total"), 0.0);

    live.open_upstream();
    ASSERT_TRUE(eventually([&] { return service.sample("live_upstream_connected") == 1.0; }));
    EXPECT_GE(service.sample("live_upstream_connection_attempts_total").value_or(0), 1.0);
    // The whole session is played: every message received is published.
    ASSERT_TRUE(eventually([&] {
        const std::string text = service.scrape();
        const auto received =
            MeteredService::value_of(text, "live_upstream_messages_received_total");
        return received && *received > 0 &&
               received == MeteredService::value_of(text, "live_events_published_total");
    }));

    struct Stream {
        Protocol protocol;
        bool gzip;
        std::unique_ptr<Client> client;
    };
    std::vector<Stream> streams;
    for (Protocol protocol : {Protocol::http1, Protocol::http2}) {
        for (bool gzip : {false, true}) {
            const HeaderList headers = encoding_headers(gzip);
            streams.push_back(
                {protocol, gzip, Client::get(protocol, live.port(), "/api/sse", headers)});
        }
    }
    // A second plain HTTP/1.1 stream, and a HEAD request that opens none.
    streams.push_back(
        {Protocol::http1, false, Client::get(Protocol::http1, live.port(), "/api/sse")});
    auto head = Client::open(Protocol::http2, live.port(), "HEAD", "/api/sse");
    ASSERT_TRUE(head->wait_complete());
    for (Stream& stream : streams) {
        EventReader reader(*stream.client, stream.gzip);
        ASSERT_TRUE(reader.wait_items(1));
    }

    std::string text = service.scrape();
    EXPECT_EQ(MeteredService::value_of(text, streams_series("identity", "http/1.1")), 2.0) << text;
    EXPECT_EQ(MeteredService::value_of(text, streams_series("gzip", "http/1.1")), 1.0);
    EXPECT_EQ(MeteredService::value_of(text, streams_series("identity", "h2")), 1.0);
    EXPECT_EQ(MeteredService::value_of(text, streams_series("gzip", "h2")), 1.0);

    // A client that leaves takes its stream out of the count.
    streams.back().client->close();
    streams.erase(streams.end() - 1);
    streams[3].client->close();  // h2, gzip
    ASSERT_TRUE(eventually([&] {
        text = service.scrape();
        return MeteredService::value_of(text, streams_series("identity", "http/1.1")) == 1.0 &&
               MeteredService::value_of(text, streams_series("gzip", "h2")) == 0.0;
    })) << text;
    EXPECT_EQ(MeteredService::value_of(text, streams_series("gzip", "http/1.1")), 1.0);
    EXPECT_EQ(MeteredService::value_of(text, streams_series("identity", "h2")), 1.0);

    // Nothing fell behind; no connection was refused or timed out.
    for (const char* series : {"live_lagged_clients_total", "live_fresh_initial_events_total",
                               "live_connections_refused_total", "live_write_timeouts_total"}) {
        EXPECT_EQ(MeteredService::value_of(text, series), 0.0) << series;
    }
    for (const char* series : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                               "process_open_fds", "process_max_fds"}) {
        EXPECT_GT(MeteredService::value_of(text, series).value_or(0), 0.0) << series;
    }
}

// 300 frames of 16 KB each, one every 4 ms, a second after the state: a
// client that reads nothing is left far behind.
replay::Recording heavy_session() {
    return abuse::paced_session(300, 4ms, std::size_t{16} * 1024, 1s);
}

ClientOptions reads_nothing() {
    ClientOptions options;
    options.receive_buffer = 4096;
    options.window = 65535;
    return options;
}

TEST(MetricsTest, CountsALaggedClientItsFreshInitialAndTheBytesOnBothSidesOfGzip) {
    MeteredService service(heavy_session());
    LiveService& live = service.live();
    live.open_upstream();
    ASSERT_TRUE(abuse::wait_upstream_state(live));
    HeaderList gzip = {{"accept-encoding", "gzip"}};
    auto stuck = Client::get(Protocol::http1, live.port(), "/api/sse", gzip, reads_nothing());
    ASSERT_TRUE(live.wait_receivers(2));
    ASSERT_TRUE(eventually([&] { return current_lap(live.state()) == 300; }));

    // It reads at last, and catches up through a fresh initial.
    EventReader late(*stuck, true);
    View view;
    std::size_t applied = 0;
    ASSERT_TRUE(stuck->read_until([&] {
        late.catch_up();
        for (; applied < late.items().size(); ++applied) {
            view.apply(late.items()[applied]);
        }
        return current_lap(view.state()) == 300;
    }));
    stuck->close();
    ASSERT_TRUE(live.wait_receivers(1));

    const std::string text = service.scrape();
    const double lagged = MeteredService::value_of(text, "live_lagged_clients_total").value_or(0);
    const double fresh =
        MeteredService::value_of(text, "live_fresh_initial_events_total").value_or(0);
    EXPECT_GE(lagged, 1.0) << text;
    EXPECT_GE(fresh, 1.0);
    EXPECT_LE(fresh, lagged);
    // Random base64 bulk compresses to about three quarters; what the
    // stream held back was counted when it ended.
    const double before =
        MeteredService::value_of(text, R"(live_event_stream_text_bytes_total{encoding="gzip"})")
            .value_or(0);
    const double after =
        MeteredService::value_of(text, R"(live_event_stream_written_bytes_total{encoding="gzip"})")
            .value_or(0);
    EXPECT_GT(before, 16.0 * 1024) << text;
    EXPECT_GT(after, 0.0);
    EXPECT_LT(after, before);
    // No plain stream was open: nothing counted for one.
    EXPECT_EQ(MeteredService::value_of(
                  text, R"(live_event_stream_text_bytes_total{encoding="identity"})"),
              0.0);
}

TEST(MetricsTest, CountsConnectionsRefusedByTheLimitAndClosedByTheWriteTimeout) {
    LiveSettings settings = MeteredService::one_connection();
    settings.server.max_connections = 1;
    settings.server.write_timeout = 300ms;
    MeteredService service(heavy_session(), settings);
    LiveService& live = service.live();
    auto stuck = Client::get(Protocol::http1, live.port(), "/api/sse", {}, reads_nothing());
    ASSERT_TRUE(live.wait_receivers(2));

    // Past the limit: a 503 (or, as the request goes unread, a reset),
    // counted; the metrics listener is not limited by it.
    auto refused = Client::get(Protocol::http1, live.port(), "/api/health");
    refused->wait_complete();
    EXPECT_TRUE(eventually([&] { return service.sample("live_connections_refused_total") == 1.0; }))
        << service.scrape();

    // The stuck client takes nothing while the feed runs: its write times out.
    live.open_upstream();
    ASSERT_TRUE(eventually([&] { return service.sample("live_write_timeouts_total") == 1.0; }))
        << service.scrape();
    EXPECT_TRUE(live.wait_receivers(1));
}

// Over HTTP/2 an event stream is fed from its loop's fan-out; a client whose
// window takes nothing more holds the chunk handed to it, and loses the
// connection at the write timeout all the same.
TEST(MetricsTest, AnHttp2StreamWhoseWindowStaysShutIsClosedByTheWriteTimeout) {
    LiveSettings settings = MeteredService::one_connection();
    settings.server.write_timeout = 300ms;
    MeteredService service(heavy_session(), settings);
    LiveService& live = service.live();
    live.open_upstream();
    ASSERT_TRUE(abuse::wait_upstream_state(live));
    auto stuck = Client::get(Protocol::http2, live.port(), "/api/sse", {}, reads_nothing());
    ASSERT_TRUE(live.wait_receivers(2));

    ASSERT_TRUE(eventually([&] { return service.sample("live_write_timeouts_total") == 1.0; }))
        << service.scrape();
    EXPECT_TRUE(live.wait_receivers(1));
}

// Idle connections to the metrics listener are capped per address and closed
// after a short idle time: they never keep a scraper out.
TEST(MetricsTest, IdleConnectionsNeverLockAScrapeOut) {
    LiveSettings settings = MeteredService::one_connection();
    settings.server.request_timeout = 400ms;
    MeteredService service(small_session(), settings);
    // More than the listener serves at once, all from one address.
    std::vector<std::unique_ptr<test::LoopbackSocket>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<test::LoopbackSocket>(
            service.metrics_port(), test::SocketOptions{.source = "127.0.0.5"}));
    }
    // Another address scrapes at once.
    EXPECT_FALSE(service.scrape().empty());
    // The idle ones are closed by the listener: those past the address's cap
    // at once, the others after the idle timeout.
    const auto start = std::chrono::steady_clock::now();
    for (auto& socket : idle) {
        EXPECT_TRUE(socket->wait_closed(5s));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // Their address scrapes again.
    test::LoopbackSocket again(service.metrics_port(), test::SocketOptions{.source = "127.0.0.5"});
    ASSERT_TRUE(
        again.send("GET /metrics HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n"));
    std::string received;
    EXPECT_TRUE(again.wait_closed(5s, &received));
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200")) << received.substr(0, 100);
}

}  // namespace
}  // namespace live::e2e

namespace live::e2e {
namespace {

TEST(MetricsTest, CountsEveryRequestAnsweredOnTheServicePortOnceByRouteAndStatus) {
    MeteredService service;
    LiveService& live = service.live();
    struct Row {
        Protocol protocol;
        const char* method;
        const char* target;
        HeaderList headers;
        int status;
    };
    const HeaderList unlisted = {{"origin", "http://elsewhere.test"}};
    const HeaderList listed = {{"origin", "http://localhost:8080"}};
    // The upstream is held back: no driver list yet, so /api/drivers fails.
    const Row rows[] = {
        {Protocol::http1, "GET", "/api/health", {}, 200},
        {Protocol::http2, "GET", "/api/health", unlisted, 200},
        {Protocol::http1, "HEAD", "/api/health", listed, 200},
        {Protocol::http1, "GET", "/api/drivers", {}, 500},
        {Protocol::http2, "GET", "/api/drivers", unlisted, 500},
        {Protocol::http1, "POST", "/api/sse", {}, 405},
        {Protocol::http2, "DELETE", "/api/drivers", {}, 405},
        {Protocol::http1, "GET", "/nowhere", {}, 404},
        {Protocol::http2, "GET", "/metrics", {}, 404},
        {Protocol::http1, "OPTIONS", "/api/sse", listed, 200},
        {Protocol::http2, "OPTIONS", "/nowhere", unlisted, 200},
    };
    for (const Row& row : rows) {
        auto client = Client::open(row.protocol, live.port(), row.method, row.target, row.headers);
        ASSERT_TRUE(client->wait_complete()) << row.method << " " << row.target;
        EXPECT_EQ(client->head().status, row.status) << row.method << " " << row.target;
    }
    // Requests to the metrics listener count nowhere.
    ASSERT_FALSE(service.scrape().empty());
    ASSERT_EQ(fetch(Protocol::http1, service.metrics_port(), "GET", "/ready")->head().status, 503);

    struct Count {
        const char* series;
        double value;
    };
    const Count counts[] = {
        {R"(live_http_requests_total{code="200",route="health"})", 3},
        {R"(live_http_requests_total{code="500",route="drivers"})", 2},
        {R"(live_http_requests_total{code="405",route="sse"})", 1},
        {R"(live_http_requests_total{code="405",route="drivers"})", 1},
        {R"(live_http_requests_total{code="404",route="other"})", 2},
        {R"(live_http_requests_total{code="200",route="preflight"})", 2},
    };
    const std::string text = service.scrape();
    double total = 0;
    for (const Count& count : counts) {
        EXPECT_EQ(MeteredService::value_of(text, count.series), count.value) << count.series << "\n"
                                                                             << text;
        total += count.value;
    }
    // No other series: every request counted once.
    std::size_t series = 0;
    for (std::size_t at = text.find("\nlive_http_requests_total{"); at != std::string::npos;
         at = text.find("\nlive_http_requests_total{", at + 1)) {
        ++series;
    }
    EXPECT_EQ(series, std::size(counts)) << text;
    EXPECT_EQ(total, static_cast<double>(std::size(rows)));

    // An event stream counts when its head is answered, once however long
    // it runs.
    auto stream = Client::get(Protocol::http2, live.port(), "/api/sse");
    ASSERT_TRUE(stream->wait_head());
    live.open_upstream();
    ASSERT_TRUE(stream->wait_pieces(2));
    EXPECT_EQ(service.sample(R"(live_http_requests_total{code="200",route="sse"})"), 1.0);
}

}  // namespace
}  // namespace live::e2e
