// The figures the report compares: the relay's resident memory and open
// descriptors, and the host's TCP memory, taken once or sampled on a thread
// of their own for their peaks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>

namespace abuse {

struct Figures {
    std::size_t resident = 0;     // VmRSS of /proc/<pid>/status, bytes
    std::size_t descriptors = 0;  // entries of /proc/<pid>/fd
    std::size_t tcp_memory = 0;   // "TCP: ... mem N" of /proc/net/sockstat, bytes

    // Each figure the larger of the two.
    void raise_to(const Figures& other);
};

// Zeros for what cannot be read (the process is gone).
[[nodiscard]] Figures take_figures(pid_t pid);

// Samples every `period` from construction until stop() and keeps the
// largest of each figure.
class PeakSampler {
  public:
    PeakSampler(pid_t pid, std::chrono::milliseconds period);
    ~PeakSampler();
    PeakSampler(const PeakSampler&) = delete;
    PeakSampler& operator=(const PeakSampler&) = delete;

    void stop();
    [[nodiscard]] Figures peak() const;
    [[nodiscard]] Figures latest() const;

  private:
    void run(pid_t pid, std::chrono::milliseconds period);

    mutable std::mutex mutex_;
    Figures peak_;
    Figures latest_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace abuse
