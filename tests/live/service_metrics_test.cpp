// The metrics registry's text and the metrics listener's routes, called in
// process.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "metrics/metrics.hpp"
#include "routes/metrics.hpp"
#include "service_fixture.hpp"

namespace live {
namespace {

// The line of one series ("name{labels} value"), or empty.
std::string line_of(const std::string& text, std::string_view series) {
    const std::string start = "\n" + std::string(series) + " ";
    const std::size_t at = text.find(start);
    if (at == std::string::npos) {
        return {};
    }
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(MetricsText, EveryFamilyWithItsHelpTypeAndSeries) {
    const metrics::Metrics metrics;
    // A line break before the first line too: every line starts after one.
    const std::string text = "\n" + metrics.scrape();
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
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.family);
        EXPECT_NE(text.find(std::string("\n# HELP ") + row.family + " "), std::string::npos)
            << text;
        EXPECT_NE(text.find(std::string("\n# TYPE ") + row.family + " " + row.type + "\n"),
                  std::string::npos);
        for (const char* series : row.series) {
            EXPECT_EQ(line_of(text, series), std::string(series) + " 0") << series;
        }
    }
    // The process's own figures, read at the scrape.
    for (const char* family : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                               "process_virtual_memory_bytes", "process_open_fds",
                               "process_max_fds", "process_start_time_seconds"}) {
        SCOPED_TRACE(family);
        const std::string line = line_of(text, family);
        ASSERT_FALSE(line.empty()) << text;
        EXPECT_GT(std::stod(line.substr(line.find(' ') + 1)), 0.0);
    }
}

TEST(MetricsText, CountsShowInTheNextScrape) {
    const metrics::Metrics metrics;
    metrics.messages_received->Increment();
    metrics.messages_received->Increment();
    metrics.upstream_connected->Set(1);
    metrics.upstream_failures(metrics::UpstreamFailure::silence).Increment();
    {
        const metrics::OpenStream open(&metrics, metrics::Protocol::http2, true);
        const std::string text = metrics.scrape();
        EXPECT_EQ(line_of(text, R"(live_event_streams_open{encoding="gzip",protocol="h2"})"),
                  R"(live_event_streams_open{encoding="gzip",protocol="h2"} 1)");
        EXPECT_EQ(line_of(text, R"(live_event_streams_open{encoding="gzip",protocol="http/1.1"})"),
                  R"(live_event_streams_open{encoding="gzip",protocol="http/1.1"} 0)");
    }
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

TEST(MetricsText, ByteTallyReachesTheCounterInBatchesAndWhenItGoes) {
    const metrics::Metrics metrics;
    prometheus::Counter& counter = *metrics.event_written_bytes(metrics::Encoding::gzip);
    prometheus::Counter& also = *metrics.event_text_bytes(metrics::Encoding::identity);
    {
        metrics::ByteTally tally(&counter, &also);
        tally.add(100);
        EXPECT_EQ(counter.Value(), 0.0);  // held back
        tally.add(metrics::ByteTally::batch);
        EXPECT_EQ(counter.Value(), static_cast<double>(metrics::ByteTally::batch + 100));
        tally.add(7);
        EXPECT_EQ(counter.Value(), static_cast<double>(metrics::ByteTally::batch + 100));
    }
    // What was held back counts once the connection is done, on both.
    EXPECT_EQ(counter.Value(), static_cast<double>(metrics::ByteTally::batch + 107));
    EXPECT_EQ(also.Value(), counter.Value());
    metrics::ByteTally nowhere(nullptr);
    nowhere.add(metrics::ByteTally::batch * 2);
}

TEST(MetricsRoutes, OnlyGetAndHeadOfMetricsAnswer) {
    auto metrics = std::make_shared<metrics::Metrics>();
    const http::Handler handler = routes::make_metrics_router(metrics);
    struct Row {
        const char* method;
        const char* target;
        unsigned status;
    };
    const Row rows[] = {
        {"GET", "/metrics", 200},
        {"HEAD", "/metrics", 200},
        {"GET", "/metrics?x=1", 200},
        {"POST", "/metrics", 405},
        {"OPTIONS", "/metrics", 405},
        {"get", "/metrics", 405},  // methods are case-sensitive
        {"GET", "/", 404},
        {"GET", "/metrics/", 404},
        {"GET", "/Metrics", 404},
        {"GET", "/api/health", 404},
        {"GET", "/api/sse", 404},
        {"OPTIONS", "/api/sse", 404},
    };
    boost::asio::io_context io;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.target);
        std::optional<http::Response> response =
            test::run(io, handler(http::Request(row.method, row.target)));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, row.status);
        if (row.status == 405) {
            EXPECT_EQ(response->headers.find("allow"), "GET,HEAD");
        }
        if (row.status != 200) {
            EXPECT_EQ(response->body.bytes(), "");
            continue;
        }
        EXPECT_EQ(response->headers.find("content-type"),
                  "text/plain; version=0.0.4; charset=utf-8");
        EXPECT_NE(response->body.bytes().find("# TYPE live_events_published_total counter\n"),
                  std::string::npos);
        EXPECT_FALSE(response->headers.contains("access-control-allow-origin"));
    }
}

}  // namespace
}  // namespace live
