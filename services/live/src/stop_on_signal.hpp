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

// Waits for the signals on the first loop; once stopped, the service has
// ended every task and connection (those still open when the grace is over
// are ended at once) and the loops stop. The service and the loops must
// outlive the loops' run.
void stop_on_signals(Service& service, WorkerLoops& loops,
                     std::chrono::steady_clock::duration grace = stop_grace);

// For a service whose feed started but that never served: stops it, running
// the loops until it has (a moment: nothing waits on the network yet).
void stop_unserved(Service& service, WorkerLoops& loops);

}  // namespace live
