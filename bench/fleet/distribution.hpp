// The percentiles of a set of samples: nearest rank, as the other load
// benchmarks report them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace fleetbench {

struct Distribution {
    std::size_t count = 0;
    double min = 0;
    double p1 = 0;
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

// In the samples' unit, scaled by `scale`; the samples are reordered.
template <class T>
Distribution distribution_of(std::vector<T>& samples, double scale = 1) {
    Distribution d;
    d.count = samples.size();
    if (samples.empty()) {
        return d;
    }
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double fraction) {
        const auto rank =
            static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
        return static_cast<double>(samples[rank]) * scale;
    };
    d.min = static_cast<double>(samples.front()) * scale;
    d.p1 = at(0.01);
    d.p50 = at(0.50);
    d.p99 = at(0.99);
    d.max = static_cast<double>(samples.back()) * scale;
    return d;
}

}  // namespace fleetbench
