/*
 * Polls a condition until it holds or the limit has passed. The condition is tested at least once,
 * even with a zero limit, and again after each sleep.
 */
#include "test_support/eventually.hpp"

#include <thread>

namespace live::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace live::test
