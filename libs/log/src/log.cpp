#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "log/filter.hpp"
#include "log/format.hpp"
#include "settings.hpp"

namespace logging {
namespace detail {
constinit std::atomic<std::uint8_t> most_verbose{static_cast<std::uint8_t>(Threshold::error)};
constinit std::atomic<std::uint32_t> filter_generation{1};
}  // namespace detail

namespace {

// The generation of the built-in filter (ERROR only), active until another is
// installed; call sites start from generation 0, which names no filter.
constexpr std::uint32_t default_generation = 1;

// The installed filter. Readers take no lock: an installed filter is never
// freed or changed, so a reader may go on using one that was just replaced.
// Filters are installed at start-up and by tests, so the few kept are cheap.
constinit std::atomic<const detail::InstalledFilter*> active_filter{nullptr};
std::mutex installed_mutex;
std::vector<std::unique_ptr<const detail::InstalledFilter>>& installed_filters() {
    static std::vector<std::unique_ptr<const detail::InstalledFilter>> filters;
    return filters;
}

// Called under installed_mutex, so that the three stores of one install are
// never mixed with those of another.
void activate(const detail::InstalledFilter* installed) noexcept {
    active_filter.store(installed, std::memory_order_release);
    const Threshold least =
        installed != nullptr ? installed->filter.most_verbose() : Threshold::error;
    detail::most_verbose.store(static_cast<std::uint8_t>(least), std::memory_order_relaxed);
    detail::filter_generation.store(
        installed != nullptr ? installed->generation : default_generation,
        std::memory_order_release);
}

constinit std::atomic<bool> colour_on{true};
constinit std::atomic<Format> format_in_use{Format::text};

// Serialises the output of whole lines and the changes of the sink.
std::mutex& output_mutex() {
    static std::mutex mutex;
    return mutex;
}

Sink& current_sink() {
    static Sink sink;
    return sink;
}

void write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // a log that cannot be written is dropped, the service goes on
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

Field text(std::string_view name, std::string_view value) {
    return Field{name, std::string(value), Field::Form::text};
}

Field integer(std::string_view name, std::int64_t value) {
    return Field{name, std::to_string(value), Field::Form::integer};
}

Field raw(std::string_view name, std::string value) {
    return Field{name, std::move(value), Field::Form::raw};
}

Field masked(std::string_view name) {
    return Field{name, std::string(mask), Field::Form::text};
}

bool detail::passes(Level level, std::string_view target) noexcept {
    const InstalledFilter* installed = active_filter.load(std::memory_order_acquire);
    return installed != nullptr ? installed->filter.enabled(level, target) : level == Level::error;
}

std::uint64_t detail::resolve(std::string_view target) noexcept {
    const InstalledFilter* installed = active_filter.load(std::memory_order_acquire);
    if (installed == nullptr) {
        return (std::uint64_t{default_generation} << 8) |
               static_cast<std::uint8_t>(Threshold::error);
    }
    return (std::uint64_t{installed->generation} << 8) |
           static_cast<std::uint8_t>(installed->filter.threshold(target));
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    // One buffer per thread, kept between lines so that logging does not
    // allocate once it is warm; a rare huge line does not pin its size.
    constexpr std::size_t kept_capacity = 64 * 1024;
    thread_local std::string line;
    line.clear();
    if (line.capacity() > kept_capacity) {
        line.shrink_to_fit();
    }
    const std::span<const Field> field_span(fields.begin(), fields.size());
    const auto now = std::chrono::system_clock::now();
    if (format_in_use.load(std::memory_order_relaxed) == Format::json) {
        format_json_line(line, now, level, target, message, field_span);
    } else {
        format_line(line, now, level, target, message, field_span,
                    colour_on.load(std::memory_order_relaxed));
    }

    std::lock_guard lock(output_mutex());
    const Sink& sink = current_sink();
    if (sink) {
        sink(Record{level, target, message, field_span, line});
        return;
    }
    line += '\n';
    write_all(STDOUT_FILENO, line);
}

std::vector<std::string> set_filter(std::string_view directives) {
    ParsedFilter parsed = Filter::parse(directives);
    for (const std::string& notice : parsed.notices) {
        std::string text = notice + '\n';
        write_all(STDERR_FILENO, text);
    }
    std::lock_guard lock(installed_mutex);
    auto& filters = installed_filters();
    const auto generation = static_cast<std::uint32_t>(default_generation + 1 + filters.size());
    filters.push_back(std::make_unique<const detail::InstalledFilter>(
        detail::InstalledFilter{std::move(parsed.filter), generation}));
    activate(filters.back().get());
    return std::move(parsed.notices);
}

void set_colour(bool on) noexcept {
    colour_on.store(on, std::memory_order_relaxed);
}

void set_format(Format format) noexcept {
    format_in_use.store(format, std::memory_order_relaxed);
}

void init(std::string_view directives, bool colour, Format format) {
    set_filter(directives);
    set_colour(colour);
    set_format(format);
}

Sink set_sink(Sink sink) {
    std::lock_guard lock(output_mutex());
    return std::exchange(current_sink(), std::move(sink));
}

detail::Settings detail::current_settings() noexcept {
    return Settings{active_filter.load(std::memory_order_acquire),
                    colour_on.load(std::memory_order_relaxed),
                    format_in_use.load(std::memory_order_relaxed)};
}

void detail::restore_settings(const Settings& settings) noexcept {
    {
        std::lock_guard lock(installed_mutex);
        activate(settings.filter);
    }
    set_colour(settings.colour);
    set_format(settings.format);
}

}  // namespace logging
