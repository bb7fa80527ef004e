// The metrics listener's routes.
#pragma once

#include <memory>

#include "http/handler.hpp"
#include "metrics/metrics.hpp"

namespace live::routes {

// "/metrics" (the query is ignored) for GET and HEAD: the metrics as
// Prometheus text. Any other method there: 405 with allow: GET,HEAD; any
// other path: 404. No CORS: the listener is for scrapers, not browsers.
[[nodiscard]] http::Handler make_metrics_router(std::shared_ptr<const metrics::Metrics> metrics);

}  // namespace live::routes
