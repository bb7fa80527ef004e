// The structured logger: one line per event on standard output,
//
//   2026-12-16T13:09:55.123456Z  INFO live: starting live service addr="0.0.0.0:4000"
//
// filtered by level per target (the module path of the code that logs).
// Fields are only evaluated when the event passes the filter:
//
//   LIVE_LOG_INFO("live", "starting live service", logging::text("addr", addr));
//
// The entry calls logging::init() once, with the filter directives
// (log/filter.hpp has the grammar; empty, only ERROR passes), the colour
// choice and the line format it has read from the environment. Until then
// only ERROR passes, in colour, as text. Line layouts and colours:
// log/format.hpp. Tests capture lines with logging::Capture (log/capture.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace logging {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// How a line is written: the text layout, or one JSON object (log/format.hpp).
enum class Format : std::uint8_t { text, json };

// Stands in for credentials (connection token, cookie) wherever a line would show one.
inline constexpr std::string_view mask = "********";

// One name=value field of a line.
struct Field {
    // text: written quoted; integer: digits, a number in JSON; raw: a debug
    // form written as it is, a string in JSON.
    enum class Form : std::uint8_t { text, integer, raw };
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

namespace detail {
// The least severe level that any target lets through (5: none).
extern std::atomic<std::uint8_t> most_verbose;
// Names the installed filter; changes whenever another filter is installed.
extern std::atomic<std::uint32_t> filter_generation;
bool passes(Level level, std::string_view target) noexcept;
// The installed filter's generation (high bits) and its threshold for target
// (low 8 bits), read from one and the same filter.
std::uint64_t resolve(std::string_view target) noexcept;
}  // namespace detail

// True when an event of this level and target passes the filter. Takes no lock
// and allocates nothing; a level that no directive enables costs one load.
inline bool enabled(Level level, std::string_view target) noexcept {
    if (static_cast<std::uint8_t>(level) < detail::most_verbose.load(std::memory_order_relaxed)) {
        return false;
    }
    return detail::passes(level, target);
}

// The filter decision of one LIVE_LOG call site. A target given as a string
// literal (or any char array) is fixed for the site, so its threshold is
// cached until another filter is installed; other targets are looked up on
// every call.
class CallSite {
  public:
    constexpr CallSite() noexcept = default;

    template <class Target>
    bool enabled(Level level, const Target& target) noexcept {
        const auto rank = static_cast<std::uint8_t>(level);
        if (rank < detail::most_verbose.load(std::memory_order_relaxed)) {
            return false;
        }
        if constexpr (std::is_array_v<Target>) {
            const std::uint64_t generation =
                detail::filter_generation.load(std::memory_order_acquire);
            std::uint64_t cached = cache_.load(std::memory_order_relaxed);
            if ((cached >> 8) != generation) {
                cached = detail::resolve(std::string_view(target));
                cache_.store(cached, std::memory_order_relaxed);
            }
            return rank >= (cached & 0xffu);
        } else {
            return detail::passes(level, target);
        }
    }

  private:
    std::atomic<std::uint64_t> cache_{0};  // generation 0 is never installed
};

// Writes one line (the caller has checked enabled()). Lines from several
// threads never interleave: each goes out in one piece under one lock.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Installs the filter read from directives, turns ANSI colour codes on or off
// (text lines only) and chooses the line format. An invalid directive is
// reported as one line on standard error and skipped.
void init(std::string_view directives, bool colour, Format format = Format::text);

// Installs the filter read from directives (LIVE_LOG's grammar) and returns the
// notices of the invalid directives it skipped, which it also writes to
// standard error.
std::vector<std::string> set_filter(std::string_view directives);

// Turns ANSI colour codes on or off.
void set_colour(bool on) noexcept;

// Chooses the line format.
void set_format(Format format) noexcept;

// One event as it is written; views valid only during the sink call.
struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    std::string_view line;  // the formatted line, without its newline, in the format in use
};

// Receives every written line instead of standard output, one call at a time
// (calls are serialised by the logger's lock, so a sink must not log itself).
using Sink = std::function<void(const Record&)>;

// Installs a sink and returns the one it replaces; an empty sink restores
// standard output.
Sink set_sink(Sink sink);

}  // namespace logging

#define LIVE_LOG(level, target, message, ...)                                     \
    do {                                                                          \
        static constinit ::logging::CallSite live_log_call_site_;                 \
        if (live_log_call_site_.enabled(level, target)) {                         \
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
