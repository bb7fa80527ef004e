// The request counts of the service's port: the route each request counts
// under, and the counting layer around a handler that answers, fails or
// loses its client.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "metrics/metrics.hpp"
#include "routes/request_counts.hpp"
#include "routes/routes.hpp"
#include "service_fixture.hpp"

namespace live {
namespace {

using namespace live::test;

// Gives the enum a readable form for failure messages. The switch has no default label, so a
// compiler can warn when a new route is not handled here.
std::string route_name(metrics::Route route) {
    switch (route) {
        case metrics::Route::sse:
            return "sse";
        case metrics::Route::drivers:
            return "drivers";
        case metrics::Route::health:
            return "health";
        case metrics::Route::preflight:
            return "preflight";
        case metrics::Route::other:
            break;
    }
    return "other";
}

// The set of routes is fixed, so unknown paths share one label and requests for made-up paths
// cannot add series without end.
TEST(RequestCounts, EachRequestCountsUnderOneRouteOfTheFixedSet) {
    struct Row {
        const char* method;
        const char* target;
        const char* route;
    };
    // OPTIONS counts as preflight whatever the target, even the bare asterisk. For other methods
    // the path alone decides, without its query and with exact case, so a refused method still
    // counts under its route.
    const Row rows[] = {
        {"GET", "/api/sse", "sse"},
        {"HEAD", "/api/sse?topics=a", "sse"},
        {"POST", "/api/sse", "sse"},  // answered 405, on the route
        {"GET", "/api/drivers", "drivers"},
        {"GET", "/api/health", "health"},
        {"DELETE", "/api/health", "health"},
        {"OPTIONS", "/api/sse", "preflight"},
        {"OPTIONS", "/nowhere", "preflight"},
        {"OPTIONS", "*", "preflight"},
        {"GET", "/api/sse/", "other"},
        {"GET", "/API/SSE", "other"},
        {"GET", "/", "other"},
        {"GET", "/metrics", "other"},
        {"options", "/api/sse", "sse"},  // methods are case-sensitive
    };
    for (const Row& row : rows) {
        EXPECT_EQ(route_name(routes::counted_route(http::Request(row.method, row.target))),
                  row.route)
            << row.method << " " << row.target;
    }
}

// A handler that answers as the test says.
enum class Outcome { answer, fail, cancelled };

http::Handler handler_that(Outcome outcome, unsigned status = 200) {
    // The coroutine reads the outcome and the status from the closure, so the handler has to
    // outlive the awaitable it returns. A throw inside it reaches whoever awaits it, as with a
    // real handler that fails midway.
    return [outcome, status](http::Request) -> asio::awaitable<http::Response> {
        switch (outcome) {
            case Outcome::answer:
                break;
            case Outcome::fail:
                throw std::runtime_error("broken");
            case Outcome::cancelled:
                // Asio reports a cancelled operation with this error, and the counting layer has
                // to tell it from a real failure.
                throw boost::system::system_error(asio::error::operation_aborted);
        }
        co_return http::Response(status);
    };
}

// The layer only observes: the response or the exception passes through it unchanged, and the
// count is read from the scraped text.
TEST(RequestCounts, AnAnswerCountsItsStatusAFailureFiveHundredAGoneClientNothing) {
    struct Row {
        const char* name;
        Outcome outcome;
        unsigned status;
        bool throws;
        std::optional<std::string> counted;  // the series' code, or no series
    };
    // The row with 1000 differs in its two numbers: the caller still gets the response with 1000,
    // but the count goes under 500. The status of 0 in the throwing rows is unused, since no
    // response is made.
    const Row rows[] = {
        {"answered", Outcome::answer, 200, false, "200"},
        {"not found", Outcome::answer, 404, false, "404"},
        {"at the limit", Outcome::answer, 503, false, "503"},
        {"a status the connection turns into 500", Outcome::answer, 1000, false, "500"},
        {"failed", Outcome::fail, 0, true, "500"},
        {"client gone", Outcome::cancelled, 0, true, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A registry for each row, so the expected value is exactly 1 and a series from an earlier
        // row cannot hide a missing one.
        const metrics::Metrics metrics;
        const http::Handler counted = routes::count_requests(handler_that(row.outcome, row.status),
                                                             &metrics, &routes::counted_route);
        asio::io_context io;
        bool threw = false;
        try {
            std::optional<http::Response> response =
                run(io, call(counted, http::Request("GET", "/api/health")));
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, row.status);
        } catch (const std::exception&) {
            // Both exceptions derive from std::exception, so one catch serves the failed handler
            // and the cancelled one.
            threw = true;
        }
        EXPECT_EQ(threw, row.throws);
        const std::string text = metrics.scrape();
        // The brace after the name skips the HELP and TYPE lines and finds the first series only.
        const std::size_t series = text.find("\nlive_http_requests_total{");
        if (!row.counted) {
            EXPECT_EQ(series, std::string::npos) << text;
            // The checks below read the expected code and search on from the series found, and
            // this row has neither.
            continue;
        }
        EXPECT_NE(text.find("\nlive_http_requests_total{code=\"" + *row.counted +
                            "\",route=\"health\"} 1\n"),
                  std::string::npos)
            << text;
        // Once, under one series.
        EXPECT_EQ(text.find("\nlive_http_requests_total{", series + 1), std::string::npos);
    }
}

// A null registry is allowed and turns counting off: the handler must still answer as before. The
// status 204 differs from the helper's default of 200, so the answer has to come from the inner
// handler.
TEST(RequestCounts, WithoutMetricsTheHandlerIsLeftAsItIs) {
    const http::Handler inner = handler_that(Outcome::answer, 204);
    const http::Handler same = routes::count_requests(inner, nullptr, &routes::counted_route);
    asio::io_context io;
    std::optional<http::Response> response =
        run(io, call(same, http::Request("GET", "/api/health")));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 204U);
}

}  // namespace
}  // namespace live
