/*
 * Answers requests by exact path, behind two wrapping layers. make_service puts compress_sse
 * outside the CORS policy and that outside the router, whose handler starts one route() coroutine
 * per request. The path is settled before the method, so an unknown path gives 404 whatever the
 * method.
 */
#include "router.hpp"

#include "compression.hpp"
#include "cors.hpp"
#include "server/drivers.hpp"
#include "server/health.hpp"
#include "server/live.hpp"

namespace live {

namespace asio = boost::asio;

namespace {

// Both parameters are taken by value, so they live in the coroutine's frame after the caller has
// returned.
asio::awaitable<http::Response> route(std::shared_ptr<const AppState> app, http::Request request) {
    enum class Route { health, sse, drivers };
    const std::string_view path = request.path();
    Route r;
    if (path == "/api/health") {
        r = Route::health;
    } else if (path == "/api/sse") {
        r = Route::sse;
    } else if (path == "/api/drivers") {
        r = Route::drivers;
    } else {
        co_return http::Response(404);
    }
    if (request.method != "GET" && request.method != "HEAD") {
        http::Response not_allowed(405);
        not_allowed.headers.set("allow", "GET,HEAD");
        co_return not_allowed;
    }
    switch (r) {
        case Route::health:
            co_return co_await server::health::check();
        case Route::sse:
            co_return co_await server::live::sse_handler(std::move(app));
        case Route::drivers:
            co_return co_await server::drivers::get_drivers(std::move(app));
    }
    co_return http::Response(404);
}

}  // namespace

http::Handler make_router(std::shared_ptr<const AppState> app) {
    // `app` is copied on each call, not moved, so the handler can serve any number of requests.
    return [app](http::Request request) { return route(app, std::move(request)); };
}

http::Handler make_service(std::shared_ptr<const AppState> app, CorsPolicy cors) {
    return compression::compress_sse(with_cors(std::move(cors), make_router(std::move(app))));
}

}  // namespace live
