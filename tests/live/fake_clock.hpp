// A steady clock that a test moves by hand, readable from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace live::test {

class FakeClock {
  public:
    [[nodiscard]] std::function<std::chrono::steady_clock::time_point()> function() const {
        return [ticks = ticks_] {
            return std::chrono::steady_clock::time_point(
                std::chrono::steady_clock::duration(ticks->load()));
        };
    }

    void advance(std::chrono::steady_clock::duration by) const { ticks_->fetch_add(by.count()); }

  private:
    std::shared_ptr<std::atomic<std::int64_t>> ticks_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace live::test
