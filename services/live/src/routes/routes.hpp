// The routes of the service and the answers for requests that match none.
#pragma once

#include <memory>

#include "app_state.hpp"
#include "cors.hpp"
#include "http/handler.hpp"
#include "http/server.hpp"

namespace live::routes {

// "/api/health", "/api/sse" and "/api/drivers", matched exactly on the path
// (the query is ignored), for GET and HEAD. Any other path: 404; any other
// method on a route: 405 with allow: GET,HEAD. Both with an empty body.
[[nodiscard]] http::Handler make_router(std::shared_ptr<const AppState> app);

// How a request counts in the metrics: OPTIONS on any path is a preflight,
// a route's path its route (whatever the method), anything else "other".
[[nodiscard]] metrics::Route counted_route(const http::Request& request);

// The whole chain: the request counts (with metrics), compress_sse, then the
// CORS policy, then the router.
[[nodiscard]] http::Handler make_service(std::shared_ptr<const AppState> app, CorsPolicy cors);

// The answers of a connection past a connection limit, behind the same gzip
// layer and CORS policy: "/api/sse" a stream that holds only a retry field
// of 2 to 10 s (EventSource comes back after it, where any other status
// would end its reconnecting for good), every other request 503 with
// retry-after.
[[nodiscard]] http::RefusalHandler make_refusals(std::shared_ptr<const AppState> app,
                                                 CorsPolicy cors);

}  // namespace live::routes
