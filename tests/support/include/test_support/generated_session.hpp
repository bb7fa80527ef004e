// A generated race session to play from the replay upstream.
#pragma once

#include <chrono>
#include <cstdint>

#include "replay/recording.hpp"

namespace live::test {

// The session the generator makes from `seed`, `duration` long, at its usual
// frame rate: the same seed gives the same session.
[[nodiscard]] replay::Recording generated_session(std::uint64_t seed,
                                                  std::chrono::seconds duration);

}  // namespace live::test
