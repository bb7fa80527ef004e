// Counts every request the service's handler answers, by route and status.
#pragma once

#include <string_view>

#include "http/handler.hpp"
#include "metrics/metrics.hpp"

namespace live::routes {

// Wraps inner: each request it answers counts once in `metrics`'s
// live_http_requests_total, with the route `route_of` gives and the status
// answered. A failure of inner counts as the 500 the connection answers
// for it (and goes on to the connection); a request whose client went away
// (cancellation) was not answered and does not count. Null metrics: inner
// as it is.
using RouteOf = metrics::Route (*)(const http::Request&);
[[nodiscard]] http::Handler count_requests(http::Handler inner, const metrics::Metrics* metrics,
                                           RouteOf route_of);

}  // namespace live::routes
