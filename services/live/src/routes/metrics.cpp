/*
 * Answers scrapes and probes on three fixed paths. The router moves its sources into one shared
 * const object, and each request's coroutine holds a reference to it while it finds the path,
 * checks the method and picks the answer. Gauges that mirror outside values are set just before
 * the text is rendered, so a scrape shows them as of that request.
 */
#include "routes/metrics.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace live::routes {

namespace asio = boost::asio;

namespace {

constexpr std::string_view plain_text = "text/plain; charset=utf-8";

// Adds the closing newline itself, so callers pass the bare line.
http::Response text(unsigned status, std::string line) {
    http::Response response(status);
    response.headers.set("content-type", plain_text);
    response.body = std::move(line) + "\n";
    return response;
}

http::Response scrape(const MetricsSources& sources) {
    const metrics::Metrics& metrics = *sources.metrics;
    // An empty callback or null readiness leaves its gauges as they were. The metrics pointer has
    // no such check and must not be null when this path is asked for.
    if (sources.connections) {
        metrics.connections_open->Set(static_cast<double>(sources.connections()));
    }
    if (sources.readiness) {
        metrics.state_loaded->Set(sources.readiness->has_state() ? 1 : 0);
        // Uses the same not_ready() as the ready probe, so the gauge is 0 under the conditions
        // that give the probe its 503.
        metrics.ready->Set(sources.readiness->not_ready() ? 0 : 1);
    }
    http::Response response(200);
    response.headers.set("content-type", "text/plain; version=0.0.4; charset=utf-8");
    response.body = metrics.scrape();
    return response;
}

http::Response ready(const MetricsSources& sources) {
    // Without a readiness source there is no reason to refuse, and the probe answers 200.
    std::optional<std::string> reason =
        sources.readiness ? sources.readiness->not_ready() : std::optional<std::string>();
    if (reason) {
        return text(503, std::move(*reason));
    }
    return text(200, "ready");
}

enum class Target { metrics, ready, live };

struct Path {
    std::string_view path;
    Target target;
};

constexpr std::array<Path, 3> paths{{
    {"/metrics", Target::metrics},
    {"/ready", Target::ready},
    {"/live", Target::live},
}};

asio::awaitable<http::Response> answer(std::shared_ptr<const MetricsSources> sources,
                                       http::Request request) {
    const std::string_view path = request.path();
    const auto found =
        std::find_if(paths.begin(), paths.end(), [path](const Path& p) { return p.path == path; });
    // The path is judged before the method: a POST to an unknown path gets 404, a POST to "/ready"
    // gets 405.
    if (found == paths.end()) {
        co_return http::Response(404);
    }
    if (request.method != "GET" && request.method != "HEAD") {
        http::Response not_allowed(405);
        not_allowed.headers.set("allow", "GET,HEAD");
        co_return not_allowed;
    }
    switch (found->target) {
        case Target::metrics:
            co_return scrape(*sources);
        case Target::ready:
            co_return ready(*sources);
        case Target::live:
            break;
    }
    co_return text(200, "live");
}

}  // namespace

http::Handler make_metrics_router(MetricsSources sources) {
    auto shared = std::make_shared<const MetricsSources>(std::move(sources));
    return [shared](http::Request request) { return answer(shared, std::move(request)); };
}

}  // namespace live::routes
