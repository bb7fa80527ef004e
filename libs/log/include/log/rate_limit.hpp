// Log lines that a client can cause, limited per call site, so that nobody
// can flood the log (and, through a slow log reader, stall the service):
//
//   LIVE_LOG_LIMITED(::logging::Level::error, "live::server::drivers", "failed to get ...");
//
// Each call site has a budget of lines that refills at a steady rate. A line
// past the budget is dropped and counted; the next line let through is
// preceded by one line, of the same level and target, saying how many were
// dropped: message "log lines suppressed", fields `message` (the dropped
// lines' message) and `count`. The lines' own wording is unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "log/log.hpp"

namespace logging {

class RateLimit {
  public:
    using Clock = std::chrono::steady_clock;

    // Lines let through in a burst, and per second over time.
    static constexpr double burst = 10;
    static constexpr double per_second = 5;

    // Whether a line at `now` is let through; when it is, how many lines were
    // dropped since the last one let through.
    std::optional<std::uint64_t> admit(Clock::time_point now) noexcept {
        std::lock_guard lock(mutex_);
        if (!started_) {
            started_ = true;
            last_ = now;
        }
        const double elapsed = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        tokens_ = std::min(burst, tokens_ + elapsed * per_second);
        if (tokens_ < 1) {
            ++dropped_;
            return std::nullopt;
        }
        tokens_ -= 1;
        const std::uint64_t dropped = dropped_;
        dropped_ = 0;
        return dropped;
    }

  private:
    std::mutex mutex_;
    bool started_ = false;
    Clock::time_point last_{};
    double tokens_ = burst;
    std::uint64_t dropped_ = 0;
};

namespace detail {

// Writes the line that says how many lines of a call site were dropped.
inline void write_suppressed(Level level, std::string_view target, std::string_view message,
                             std::uint64_t count) {
    write(level, target, "log lines suppressed",
          {text("message", message), integer("count", static_cast<std::int64_t>(count))});
}

}  // namespace detail

}  // namespace logging

#define LIVE_LOG_LIMITED(level, target, message, ...)                                            \
    do {                                                                                         \
        static constinit ::logging::CallSite live_log_call_site_;                                \
        static ::logging::RateLimit live_log_rate_limit_;                                        \
        if (live_log_call_site_.enabled(level, target)) {                                        \
            if (auto dropped = live_log_rate_limit_.admit(::logging::RateLimit::Clock::now())) { \
                if (*dropped > 0) {                                                              \
                    ::logging::detail::write_suppressed(level, target, message, *dropped);       \
                }                                                                                \
                ::logging::write(level, target, message __VA_OPT__(, {__VA_ARGS__}));            \
            }                                                                                    \
        }                                                                                        \
    } while (false)
