#include "routes/metrics.hpp"

#include <string_view>

namespace live::routes {

namespace asio = boost::asio;

namespace {

asio::awaitable<http::Response> answer(std::shared_ptr<const metrics::Metrics> metrics,
                                       http::Request request) {
    if (request.path() != "/metrics") {
        co_return http::Response(404);
    }
    if (request.method != "GET" && request.method != "HEAD") {
        http::Response not_allowed(405);
        not_allowed.headers.set("allow", "GET,HEAD");
        co_return not_allowed;
    }
    http::Response response(200);
    response.headers.set("content-type", "text/plain; version=0.0.4; charset=utf-8");
    response.body = metrics->scrape();
    co_return response;
}

}  // namespace

http::Handler make_metrics_router(std::shared_ptr<const metrics::Metrics> metrics) {
    return [metrics = std::move(metrics)](http::Request request) {
        return answer(metrics, std::move(request));
    };
}

}  // namespace live::routes
