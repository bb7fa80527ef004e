// The process's own figures, read from /proc/self when scraped.
#pragma once

#include <vector>

#include <prometheus/metric_family.h>

namespace live::metrics {

// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds; a figure that cannot be read is left out.
[[nodiscard]] std::vector<prometheus::MetricFamily> process_families();

}  // namespace live::metrics
