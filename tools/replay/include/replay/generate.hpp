// A synthetic but realistic recorded session: 20 cars, every subscribed topic
// in the initial state, and a few minutes of updates at about 20 frames a
// second, in the upstream's own form. The same seed gives the same recording.
#pragma once

#include <chrono>
#include <cstdint>

#include "replay/recording.hpp"

namespace replay {

struct GenerateOptions {
    std::uint64_t seed = 1;
    std::chrono::seconds duration{180};
    double frames_per_second = 20.0;
};

[[nodiscard]] Recording generate_session(const GenerateOptions& options);

}  // namespace replay
