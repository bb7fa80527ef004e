// Waiting for something that another thread brings about, bounded.
#pragma once

#include <chrono>
#include <functional>

namespace live::test {

// Checks `condition` every `poll` until it holds (true) or `limit` has
// passed (false).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(5));

}  // namespace live::test
