// The structured logger: one line per event on standard output,
//
//   2026-12-16T13:09:55.123456Z  INFO live: starting live service addr="0.0.0.0:4000"
//
// filtered by level per target (the module path of the code that logs).
// Fields are only evaluated when the event passes the filter:
//
//   LIVE_LOG_INFO("live", "starting live service", logging::text("addr", addr));
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace logging {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// Stands in for credentials (connection token, cookie) wherever a line would show one.
inline constexpr std::string_view mask = "********";

// One name=value field of a line.
struct Field {
    enum class Form : std::uint8_t { text, raw };
    std::string_view name;
    std::string value;
    Form form;
};

// A text value, written in quoted debug form: name="a \"b\"".
Field text(std::string_view name, std::string_view value);
// An integer, written plain: name=2.
Field integer(std::string_view name, std::int64_t value);
// A value already in its debug form, written as it is: err=Timeout(5s).
Field raw(std::string_view name, std::string value);
// A credential: name="********".
Field masked(std::string_view name);

// True when an event of this level and target passes the filter.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one line (the caller has checked enabled()).
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

}  // namespace logging

#define LIVE_LOG(level, target, message, ...)                                     \
    do {                                                                          \
        if (::logging::enabled(level, target)) {                                  \
            ::logging::write(level, target, message __VA_OPT__(, {__VA_ARGS__})); \
        }                                                                         \
    } while (false)

#define LIVE_LOG_TRACE(target, message, ...) \
    LIVE_LOG(::logging::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LIVE_LOG_DEBUG(target, message, ...) \
    LIVE_LOG(::logging::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LIVE_LOG_INFO(target, message, ...) \
    LIVE_LOG(::logging::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LIVE_LOG_WARN(target, message, ...) \
    LIVE_LOG(::logging::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LIVE_LOG_ERROR(target, message, ...) \
    LIVE_LOG(::logging::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
