/*
 * One flag, set by the signal handler and polled by the waits, holds the last signal caught and is
 * never cleared.
 */
#include "stop_signal.hpp"

#include <signal.h>

namespace fleetbench {

namespace {

volatile sig_atomic_t stop_signal = 0;

void note(int signal) {
    stop_signal = signal;
}

}  // namespace

void watch_stop_signals() {
    // Zeroed flags mean no SA_RESTART: a blocking system call can return EINTR.
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

bool stop_requested() noexcept {
    return stop_signal != 0;
}

void check_stop() {
    if (stop_requested()) {
        throw Interrupted();
    }
}

}  // namespace fleetbench
