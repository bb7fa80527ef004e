// Minimal writer; the filter, the line layout and colours come with the full logger.
#include "log/log.hpp"

#include <cstdio>
#include <mutex>

namespace logging {

Field text(std::string_view name, std::string_view value) {
    return Field{name, std::string(value), Field::Form::text};
}

Field integer(std::string_view name, std::int64_t value) {
    return Field{name, std::to_string(value), Field::Form::raw};
}

Field raw(std::string_view name, std::string value) {
    return Field{name, std::move(value), Field::Form::raw};
}

Field masked(std::string_view name) {
    return Field{name, std::string(mask), Field::Form::text};
}

bool enabled(Level level, std::string_view) noexcept {
    return level == Level::error;
}

void write(Level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    std::string line = "ERROR " + std::string(target) + ": " + std::string(message);
    for (const Field& f : fields) {
        line += " " + std::string(f.name) + "=" + f.value;
    }
    line += "\n";
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace logging
