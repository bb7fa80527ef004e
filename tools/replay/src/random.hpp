// The generator's source of chance: one engine per generated session, so that
// the same seed gives the same session.
#pragma once

#include <cstdint>
#include <random>

namespace replay {

// Deterministic on every platform: only the engine's raw output is used, never
// a standard distribution (their algorithms differ between libraries).
class Random {
  public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    std::uint64_t below(std::uint64_t n) { return engine_() % n; }
    bool chance(std::uint64_t one_in) { return below(one_in) == 0; }
    double uniform(double lo, double hi) {
        return lo + (hi - lo) * static_cast<double>(engine_() >> 11) * 0x1.0p-53;
    }

  private:
    std::mt19937_64 engine_;
};

}  // namespace replay
