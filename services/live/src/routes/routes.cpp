/*
 * Maps exact paths to handlers through one table and assembles the handler chains for accepted and
 * refused connections. In the normal chain a request passes the counter, the compression and the
 * CORS layer before route() looks it up, and the response comes back through them in reverse.
 * Refused connections get a chain of their own for each cause, with the same compression and CORS
 * layers but without the request counter or the router. The table also decides how a request is
 * labelled in the metrics, so routing and counting agree on the paths.
 */
#include "routes/routes.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "compression/compress_sse.hpp"
#include "cors.hpp"
#include "routes/drivers.hpp"
#include "routes/health.hpp"
#include "routes/request_counts.hpp"
#include "routes/retry.hpp"
#include "routes/sse.hpp"

namespace live::routes {

namespace asio = boost::asio;

namespace {

using RouteHandler = asio::awaitable<http::Response> (*)(std::shared_ptr<const AppState>,
                                                         http::Request);

// One row holds both the handler and the metrics label, so a new route cannot be added without
// choosing how it counts.
struct Route {
    std::string_view path;
    RouteHandler handler;
    metrics::Route counted_as;
};

// The routes that do not read the request. Taken by value as the table's
// type has it (the event stream's route keeps its request).
// NOLINTBEGIN(performance-unnecessary-value-param)
asio::awaitable<http::Response> health_route(std::shared_ptr<const AppState> app, http::Request) {
    return health::check(std::move(app));
}

asio::awaitable<http::Response> drivers_route(std::shared_ptr<const AppState> app, http::Request) {
    return drivers::get_drivers(std::move(app));
}
// NOLINTEND(performance-unnecessary-value-param)

// Every route of the service, for GET and HEAD.
const std::array<Route, 3> route_table{{
    {"/api/health", &health_route, metrics::Route::health},
    {"/api/sse", static_cast<RouteHandler>(&sse::sse_handler), metrics::Route::sse},
    {"/api/drivers", &drivers_route, metrics::Route::drivers},
}};

// The pointer refers into the static table, so it stays valid across the awaits in route().
const Route* find_route(std::string_view path) {
    const auto found = std::find_if(route_table.begin(), route_table.end(),
                                    [path](const Route& r) { return r.path == path; });
    return found == route_table.end() ? nullptr : &*found;
}

asio::awaitable<http::Response> route(std::shared_ptr<const AppState> app, http::Request request) {
    const Route* found = find_route(request.path());
    if (found == nullptr) {
        co_return http::Response(404);
    }
    if (request.method != "GET" && request.method != "HEAD") {
        http::Response not_allowed(405);
        not_allowed.headers.set("allow", "GET,HEAD");
        co_return not_allowed;
    }
    co_return co_await found->handler(std::move(app), std::move(request));
}

}  // namespace

// The method is tested before the path: OPTIONS on "/api/sse" is a preflight, while POST on
// "/api/drivers" counts as drivers although it is answered with 405.
metrics::Route counted_route(const http::Request& request) {
    // The CORS layer answers every OPTIONS request itself.
    if (request.method == "OPTIONS") {
        return metrics::Route::preflight;
    }
    const Route* found = find_route(request.path());
    return found != nullptr ? found->counted_as : metrics::Route::other;
}

http::Handler make_router(std::shared_ptr<const AppState> app) {
    // The capture is copied into each call, not moved, because the handler serves many requests
    // and each coroutine needs its own reference to the state.
    return [app = std::move(app)](http::Request request) { return route(app, std::move(request)); };
}

http::Handler make_service(std::shared_ptr<const AppState> app, CorsPolicy cors) {
    // Read before app is moved away in the next statement. The plain pointer stays valid because
    // the router inside the chain keeps app alive; when it is null, count_requests adds no layer.
    const metrics::Metrics* metrics = app->metrics.get();
    return count_requests(
        compression::compress_sse(with_cors(std::move(cors), make_router(std::move(app))), metrics),
        metrics, &counted_route);
}

namespace {

// Only a GET or HEAD for the event stream is counted here as a refused stream. Everything else,
// including another method on that path, gets the 503.
asio::awaitable<http::Response> refused(std::shared_ptr<const AppState> app,
                                        metrics::RefusalCause cause, http::Request request) {
    if (request.path() == "/api/sse" && (request.method == "GET" || request.method == "HEAD")) {
        if (app->metrics) {
            metrics::count(&app->metrics->streams_refused(cause));
        }
        co_return retry_later_stream();
    }
    http::Response busy(503);
    busy.headers.set("retry-after", "5");
    co_return busy;
}

}  // namespace

http::RefusalHandler make_refusals(std::shared_ptr<const AppState> app, CorsPolicy cors) {
    const metrics::Metrics* metrics = app->metrics.get();
    // Called twice while the refusals are set up, so a request only picks a finished chain. It may
    // capture by reference because it does not outlive this function; the inner lambda does, and
    // so takes app and cause by value. The policy is copied, since both chains need it.
    auto chain = [&](metrics::RefusalCause cause) {
        http::Handler answer = [app, cause](http::Request request) {
            return refused(app, cause, std::move(request));
        };
        return std::make_shared<const http::Handler>(
            compression::compress_sse(with_cors(cors, std::move(answer)), metrics));
    };
    auto per_connection = chain(metrics::RefusalCause::connections);
    auto per_address = chain(metrics::RefusalCause::connections_per_address);
    return [per_connection, per_address](http::Request request, http::Refusal why) {
        // A cause other than the per-address limit falls to the general connection chain.
        return (why == http::Refusal::connections_per_address ? *per_address : *per_connection)(
            std::move(request));
    };
}

}  // namespace live::routes
