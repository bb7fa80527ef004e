// SIGINT, SIGTERM and SIGHUP end the benchmark the ordinary way: the waits
// notice, throw Interrupted, and every process it started is stopped by its
// owner's destructor on the way out.
#pragma once

#include <stdexcept>

namespace fleetbench {

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted by a signal") {}
};

void watch_stop_signals();
[[nodiscard]] bool stop_requested() noexcept;
// Throws Interrupted once a signal came.
void check_stop();

}  // namespace fleetbench
