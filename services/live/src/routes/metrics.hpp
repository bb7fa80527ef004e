// The metrics listener's routes: the metrics for scrapers, and the probes
// of balancers and orchestrators.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "http/handler.hpp"
#include "metrics/metrics.hpp"
#include "readiness.hpp"

namespace live::routes {

struct MetricsSources {
    std::shared_ptr<const metrics::Metrics> metrics;
    std::shared_ptr<const Readiness> readiness;
    // The connections open on the service's port.
    std::function<std::size_t()> connections;
};

// On GET and HEAD (the query is ignored):
//   "/metrics": the metrics as Prometheus text, the figures that are read
//   rather than counted (open connections, readiness) read first;
//   "/ready": 200 "ready" when the instance is ready for clients, else 503
//   with the reason, one text/plain line;
//   "/live": 200 "live": answered by a loop, so the loops run.
// Any other method there: 405 with allow: GET,HEAD; any other path: 404. No
// CORS: the listener is for scrapers and probes, not browsers. No request
// is logged: probes come every few seconds.
[[nodiscard]] http::Handler make_metrics_router(MetricsSources sources);

}  // namespace live::routes
