// The metrics registry's text and the metrics listener's routes (metrics and
// probes), called in process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "fake_clock.hpp"
#include "metrics/metrics.hpp"
#include "readiness.hpp"
#include "routes/metrics.hpp"
#include "service_fixture.hpp"

namespace live {
namespace {

// The line of one series ("name{labels} value"), or empty.
std::string line_of(const std::string& text, std::string_view series) {
    // The line break in front ties the match to the start of a line and the space behind ends the
    // name, so a HELP or TYPE line, or a longer name with the same beginning, does not match. A
    // series on the very first line is found only if the caller puts a line break before the text.
    const std::string start = "\n" + std::string(series) + " ";
    const std::size_t at = text.find(start);
    if (at == std::string::npos) {
        return {};
    }
    // The position found is that of the line break, so the line starts one later and the length
    // leaves both breaks out: with breaks at 10 and 30 it takes the 19 characters from 11 to 29.
    // On a last line without a break the count is huge and substr stops at the end of the text.
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// Scrapes a registry that has counted nothing. The listed series must already be there at 0, so
// that a reader sees a zero and not a gap before the first event.
TEST(MetricsText, EveryFamilyWithItsHelpTypeAndSeries) {
    const metrics::Metrics metrics;
    // A line break before the first line too: every line starts after one.
    const std::string text = "\n" + metrics.scrape();
    // The series are written out with their labels in the order the text prints them (encoding
    // before protocol), because they are compared as plain text and not as parsed labels.
    struct Row {
        const char* family;
        const char* type;
        std::vector<const char*> series;
    };
    const Row rows[] = {
        {"live_event_streams_open",
         "gauge",
         {R"(live_event_streams_open{encoding="identity",protocol="http/1.1"})",
          R"(live_event_streams_open{encoding="gzip",protocol="http/1.1"})",
          R"(live_event_streams_open{encoding="identity",protocol="h2"})",
          R"(live_event_streams_open{encoding="gzip",protocol="h2"})"}},
        {"live_upstream_messages_received_total",
         "counter",
         {"live_upstream_messages_received_total"}},
        {"live_events_published_total", "counter", {"live_events_published_total"}},
        {"live_upstream_connected", "gauge", {"live_upstream_connected"}},
        {"live_upstream_connection_attempts_total",
         "counter",
         {"live_upstream_connection_attempts_total"}},
        {"live_upstream_connection_failures_total",
         "counter",
         {R"(live_upstream_connection_failures_total{cause="connect"})",
          R"(live_upstream_connection_failures_total{cause="silence"})",
          R"(live_upstream_connection_failures_total{cause="closed"})"}},
        {"live_lagged_clients_total", "counter", {"live_lagged_clients_total"}},
        {"live_fresh_initial_events_total", "counter", {"live_fresh_initial_events_total"}},
        {"live_event_stream_text_bytes_total",
         "counter",
         {R"(live_event_stream_text_bytes_total{encoding="identity"})",
          R"(live_event_stream_text_bytes_total{encoding="gzip"})"}},
        {"live_event_stream_written_bytes_total",
         "counter",
         {R"(live_event_stream_written_bytes_total{encoding="identity"})",
          R"(live_event_stream_written_bytes_total{encoding="gzip"})"}},
        {"live_connections_refused_total", "counter", {"live_connections_refused_total"}},
        {"live_write_timeouts_total", "counter", {"live_write_timeouts_total"}},
        {"live_upstream_last_message_timestamp_seconds",
         "gauge",
         {"live_upstream_last_message_timestamp_seconds"}},
        {"live_max_connections", "gauge", {"live_max_connections"}},
        {"live_connections_open", "gauge", {"live_connections_open"}},
        {"live_state_loaded", "gauge", {"live_state_loaded"}},
        {"live_ready", "gauge", {"live_ready"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.family);
        // The space after the name keeps a family whose name merely begins with this one from
        // passing. The help words themselves are not compared, only that the line is there.
        EXPECT_NE(text.find(std::string("\n# HELP ") + row.family + " "), std::string::npos)
            << text;
        EXPECT_NE(text.find(std::string("\n# TYPE ") + row.family + " " + row.type + "\n"),
                  std::string::npos);
        for (const char* series : row.series) {
            // Checks presence and value at once: a missing series gives an empty line, which
            // differs from the name followed by 0.
            EXPECT_EQ(line_of(text, series), std::string(series) + " 0") << series;
        }
    }
    // The process's own figures, read at the scrape.
    for (const char* family : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                               "process_virtual_memory_bytes", "process_open_fds",
                               "process_max_fds", "process_start_time_seconds"}) {
        SCOPED_TRACE(family);
        const std::string line = line_of(text, family);
        // Stops the test here, because with an empty line the next step would hand an empty string
        // to std::stod, which throws.
        ASSERT_FALSE(line.empty()) << text;
        // These series have no labels, so the first space ends the name and the number follows it.
        // The figures depend on the running process, so they are only required to be above zero.
        EXPECT_GT(std::stod(line.substr(line.find(' ') + 1)), 0.0);
    }
}

// Counters and gauges are changed through the registry's handles and read back from the scraped
// text. The registry can be const because that fixes the handles, not the values they lead to.
TEST(MetricsText, CountsShowInTheNextScrape) {
    const metrics::Metrics metrics;
    metrics.messages_received->Increment();
    metrics.messages_received->Increment();
    metrics.upstream_connected->Set(1);
    metrics.upstream_failures(metrics::UpstreamFailure::silence).Increment();
    {
        // Holds the gauge of one protocol and encoding up by one for as long as the object lives;
        // the flag true picks the gzip series. The block around it ends that life before the
        // second scrape.
        const metrics::OpenStream open(&metrics, metrics::Protocol::http2, true);
        const std::string text = metrics.scrape();
        EXPECT_EQ(line_of(text, R"(live_event_streams_open{encoding="gzip",protocol="h2"})"),
                  R"(live_event_streams_open{encoding="gzip",protocol="h2"} 1)");
        // The same encoding under the other protocol must stay at 0, which shows that both labels
        // choose the series.
        EXPECT_EQ(line_of(text, R"(live_event_streams_open{encoding="gzip",protocol="http/1.1"})"),
                  R"(live_event_streams_open{encoding="gzip",protocol="http/1.1"} 0)");
    }
    // The stream object is gone by now, so its gauge is back at 0, while the counters and the
    // connected gauge keep what was set before the block.
    const std::string text = metrics.scrape();
    EXPECT_EQ(line_of(text, R"(live_event_streams_open{encoding="gzip",protocol="h2"})"),
              R"(live_event_streams_open{encoding="gzip",protocol="h2"} 0)");
    EXPECT_EQ(line_of(text, "live_upstream_messages_received_total"),
              "live_upstream_messages_received_total 2");
    EXPECT_EQ(line_of(text, "live_upstream_connected"), "live_upstream_connected 1");
    EXPECT_EQ(line_of(text, R"(live_upstream_connection_failures_total{cause="silence"})"),
              R"(live_upstream_connection_failures_total{cause="silence"} 1)");
    // Without metrics, holding a stream open counts nowhere (and does not crash).
    const metrics::OpenStream nowhere(nullptr, metrics::Protocol::http1, false);
}

// A tally gathers bytes and passes them on once they reach the batch size; its destructor passes
// on the rest. Until then the counter lags behind by less than one batch.
TEST(MetricsText, ByteTallyReachesTheCounterInBatchesAndWhenItGoes) {
    const metrics::Metrics metrics;
    prometheus::Counter& counter = *metrics.event_written_bytes(metrics::Encoding::gzip);
    prometheus::Counter& also = *metrics.event_text_bytes(metrics::Encoding::identity);
    {
        // One tally feeds two counters with the same amounts. They are of different families and
        // encodings here, so the final comparison cannot succeed by reading one counter twice.
        metrics::ByteTally tally(&counter, &also);
        tally.add(100);
        EXPECT_EQ(counter.Value(), 0.0);  // held back
        // The 100 held back and this batch together pass the threshold, and the whole sum goes
        // out, not just one batch: the counter jumps from 0 to batch + 100.
        tally.add(metrics::ByteTally::batch);
        EXPECT_EQ(counter.Value(), static_cast<double>(metrics::ByteTally::batch + 100));
        // The held amount started again from zero, so 7 bytes are below the threshold and the
        // counter stays at batch + 100 until the tally is destroyed.
        tally.add(7);
        EXPECT_EQ(counter.Value(), static_cast<double>(metrics::ByteTally::batch + 100));
    }
    // What was held back counts once the connection is done, on both.
    EXPECT_EQ(counter.Value(), static_cast<double>(metrics::ByteTally::batch + 107));
    EXPECT_EQ(also.Value(), counter.Value());
    metrics::ByteTally nowhere(nullptr);
    // Twice the batch size, so that the threshold is crossed and the step that would add to a
    // counter runs without one.
    nowhere.add(metrics::ByteTally::batch * 2);
}

// The request series are made on demand for a route and status, unlike the families that show 0
// from the start. Asking again for the same pair must give the same series, so the two sse
// requests add up to 2.
TEST(MetricsText, RequestCountsBySeriesOfRouteAndStatus) {
    const metrics::Metrics metrics;
    // The family shows once its first series is made, by the first request.
    EXPECT_EQ(metrics.scrape().find("live_http_requests_total"), std::string::npos);
    metrics.http_requests(metrics::Route::sse, 200).Increment();
    metrics.http_requests(metrics::Route::sse, 200).Increment();
    metrics.http_requests(metrics::Route::other, 404).Increment();
    metrics.http_requests(metrics::Route::preflight, 200).Increment();
    // A status out of range counts as the 500 the connection answers.
    metrics.http_requests(metrics::Route::drivers, 1000).Increment();
    // Zero is out of range at the low end as 1000 is at the high end; both land under code 500,
    // which is why the drivers row expects 2.
    metrics.http_requests(metrics::Route::drivers, 0).Increment();
    const std::string text = metrics.scrape();
    EXPECT_NE(text.find("# TYPE live_http_requests_total counter\n"), std::string::npos);
    struct Row {
        const char* series;
        const char* value;
    };
    const Row rows[] = {
        {R"(live_http_requests_total{code="200",route="sse"})", "2"},
        {R"(live_http_requests_total{code="404",route="other"})", "1"},
        {R"(live_http_requests_total{code="200",route="preflight"})", "1"},
        {R"(live_http_requests_total{code="500",route="drivers"})", "2"},
    };
    for (const Row& row : rows) {
        // No line break is put before the text here: the family's TYPE line comes ahead of its
        // series, so the series lines start after a break anyway.
        EXPECT_EQ(line_of(text, row.series), std::string(row.series) + " " + row.value) << text;
    }
    // Nothing was counted for health, so it has no line at all, not a line with 0.
    EXPECT_EQ(line_of(text, R"(live_http_requests_total{code="200",route="health"})"), "");
}

// Calls the router's handler directly, without a socket. The readiness object is told nothing, so
// the ready probe answers 503 with its reason while the live probe still answers 200.
TEST(MetricsRoutes, MetricsReadyAndLiveForGetAndHeadAlone) {
    auto metrics = std::make_shared<metrics::Metrics>();
    auto readiness = std::make_shared<Readiness>();
    const http::Handler handler =
        routes::make_metrics_router({metrics, readiness, [] { return std::size_t{7}; }});
    // A null content type is not compared either. The strings are literals or the constants below,
    // so the rows own nothing.
    struct Row {
        const char* method;
        const char* target;
        unsigned status;
        const char* content_type;
        const char* body;  // null: not compared
    };
    constexpr const char* prometheus_text = "text/plain; version=0.0.4; charset=utf-8";
    constexpr const char* plain = "text/plain; charset=utf-8";
    // The path decides first: an unknown path is 404 whatever the method, and 405 is for a known
    // path with another method than GET or HEAD. The query is ignored, but a trailing slash or a
    // different case makes another path. HEAD rows expect the body of GET, since the handler
    // returns it for both.
    const Row rows[] = {
        {"GET", "/metrics", 200, prometheus_text, nullptr},
        {"HEAD", "/metrics", 200, prometheus_text, nullptr},
        {"GET", "/metrics?x=1", 200, prometheus_text, nullptr},
        {"GET", "/ready", 503, plain, "no state yet\n"},
        {"HEAD", "/ready", 503, plain, "no state yet\n"},
        {"GET", "/ready?verbose", 503, plain, "no state yet\n"},
        {"GET", "/live", 200, plain, "live\n"},
        {"HEAD", "/live", 200, plain, "live\n"},
        {"POST", "/metrics", 405, nullptr, ""},
        {"OPTIONS", "/metrics", 405, nullptr, ""},
        {"PUT", "/ready", 405, nullptr, ""},
        {"DELETE", "/live", 405, nullptr, ""},
        {"get", "/metrics", 405, nullptr, ""},  // methods are case-sensitive
        {"GET", "/", 404, nullptr, ""},
        {"GET", "/metrics/", 404, nullptr, ""},
        {"GET", "/Metrics", 404, nullptr, ""},
        {"GET", "/ready/", 404, nullptr, ""},
        {"GET", "/healthz", 404, nullptr, ""},
        {"GET", "/api/health", 404, nullptr, ""},
        {"GET", "/api/sse", 404, nullptr, ""},
        {"OPTIONS", "/api/sse", 404, nullptr, ""},
    };
    boost::asio::io_context io;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.target);
        std::optional<http::Response> response =
            test::run(io, handler(http::Request(row.method, row.target)));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, row.status);
        // A 405 must name the methods that would work, as HTTP requires.
        if (row.status == 405) {
            EXPECT_EQ(response->headers.find("allow"), "GET,HEAD");
        }
        // Holds for the error answers too: a browser page of another origin gets no permission to
        // read this listener.
        EXPECT_FALSE(response->headers.contains("access-control-allow-origin"));
        if (row.content_type != nullptr) {
            EXPECT_EQ(response->headers.find("content-type"), row.content_type);
        }
        if (row.body != nullptr) {
            EXPECT_EQ(response->body.bytes(), row.body);
        }
        // Compares the pointers, not the characters. This works because the metrics rows hold this
        // very constant.
        if (row.content_type == prometheus_text) {
            EXPECT_NE(response->body.bytes().find("# TYPE live_events_published_total counter\n"),
                      std::string::npos);
        }
    }
}

// The open connections and the readiness are gauges taken at the time of the scrape, so a change
// between two scrapes shows without anyone setting the gauge.
TEST(MetricsRoutes, AScrapeReadsTheOpenConnectionsAndTheReadinessFirst) {
    auto metrics = std::make_shared<metrics::Metrics>();
    const test::FakeClock clock;
    auto readiness =
        std::make_shared<Readiness>(ReadinessOptions{std::chrono::seconds(15), clock.function()});
    // The handler's callback holds a reference to this, so it is declared before the handler and
    // outlives it.
    std::atomic<std::size_t> connections{3};
    const http::Handler handler = routes::make_metrics_router(
        {metrics, readiness, [&connections] { return connections.load(); }});
    boost::asio::io_context io;
    // Without a response it returns an empty text, so the expectations fail on a missing line and
    // no empty optional is dereferenced.
    auto scrape = [&] {
        std::optional<http::Response> response =
            test::run(io, handler(http::Request("GET", "/metrics")));
        return response ? response->body.take_bytes() : std::string();
    };

    std::string text = scrape();
    EXPECT_EQ(line_of(text, "live_connections_open"), "live_connections_open 3");
    EXPECT_EQ(line_of(text, "live_state_loaded"), "live_state_loaded 0");
    EXPECT_EQ(line_of(text, "live_ready"), "live_ready 0");

    readiness->upstream_connected();
    readiness->message_received();
    // The first flag says that the message was a whole state, the second that it could be applied.
    // With the connection and the message reported above, this makes the service ready.
    readiness->message_applied(true, true);
    connections = 12;
    text = scrape();
    EXPECT_EQ(line_of(text, "live_connections_open"), "live_connections_open 12");
    EXPECT_EQ(line_of(text, "live_state_loaded"), "live_state_loaded 1");
    EXPECT_EQ(line_of(text, "live_ready"), "live_ready 1");

    // Stale: still a state, no longer ready.
    clock.advance(std::chrono::seconds(20));
    // 20 seconds without a message is over the limit of 15, so ready falls to 0. The loaded state
    // does not depend on age and stays at 1.
    text = scrape();
    EXPECT_EQ(line_of(text, "live_state_loaded"), "live_state_loaded 1");
    EXPECT_EQ(line_of(text, "live_ready"), "live_ready 0");
}

}  // namespace
}  // namespace live
