#include "sampler.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support/proc_stats.hpp"

namespace abuse {

namespace {

std::size_t vm_rss(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            std::istringstream fields(line.substr(6));
            std::size_t kilobytes = 0;
            fields >> kilobytes;
            return kilobytes * 1024;
        }
    }
    return 0;
}

// "TCP: inuse 12 orphan 0 tw 3 alloc 15 mem 4": mem counts pages.
std::size_t tcp_memory() {
    std::ifstream sockstat("/proc/net/sockstat");
    std::string line;
    while (std::getline(sockstat, line)) {
        if (!line.starts_with("TCP:")) {
            continue;
        }
        std::istringstream fields(line.substr(4));
        std::string name;
        std::size_t value = 0;
        while (fields >> name >> value) {
            if (name == "mem") {
                return value * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            }
        }
    }
    return 0;
}

}  // namespace

void Figures::raise_to(const Figures& other) {
    resident = std::max(resident, other.resident);
    descriptors = std::max(descriptors, other.descriptors);
    tcp_memory = std::max(tcp_memory, other.tcp_memory);
}

Figures take_figures(pid_t pid) {
    return {vm_rss(pid), live::test::open_descriptors(pid), tcp_memory()};
}

PeakSampler::PeakSampler(pid_t pid, std::chrono::milliseconds period)
    : peak_(take_figures(pid)),
      latest_(peak_),
      thread_([this, pid, period] { run(pid, period); }) {}

PeakSampler::~PeakSampler() {
    stop();
}

void PeakSampler::stop() {
    stop_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
}

Figures PeakSampler::peak() const {
    const std::lock_guard lock(mutex_);
    return peak_;
}

Figures PeakSampler::latest() const {
    const std::lock_guard lock(mutex_);
    return latest_;
}

void PeakSampler::run(pid_t pid, std::chrono::milliseconds period) {
    auto next = std::chrono::steady_clock::now();
    while (!stop_.load()) {
        // A sample that took longer than the period is not made up for.
        next = std::max(next + period, std::chrono::steady_clock::now());
        std::this_thread::sleep_until(next);
        const Figures now = take_figures(pid);
        const std::lock_guard lock(mutex_);
        peak_.raise_to(now);
        latest_ = now;
    }
}

}  // namespace abuse
