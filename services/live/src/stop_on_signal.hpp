// The stop of the process: SIGTERM or SIGINT stops the service properly
// (every response ended, every connection closed) and then the loops, so
// that main returns; a second signal ends the process at once.
#pragma once

#include <chrono>

#include "service.hpp"
#include "worker_loops.hpp"

namespace live {

// How long a stop may take before the loops stop anyway.
inline constexpr std::chrono::seconds stop_grace{5};

// Waits for the signals on the first loop. The service and the loops must
// outlive the loops' run.
void stop_on_signals(Service& service, WorkerLoops& loops,
                     std::chrono::steady_clock::duration grace = stop_grace);

}  // namespace live
