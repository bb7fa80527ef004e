// The state a client holds once a recording has played: the recording's state
// with every later message applied in order, a later state replacing it whole.
#pragma once

#include "data/value.hpp"
#include "replay/recording.hpp"

namespace live::test {

[[nodiscard]] data::Value played_state(const replay::Recording& recording);

}  // namespace live::test
