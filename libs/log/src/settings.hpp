// The logger's process-wide settings, saved and restored by Capture.
#pragma once

#include <cstdint>

#include "log/filter.hpp"

namespace logging::detail {

// A filter as installed: kept, unchanged, for the life of the process, so
// that readers never need a lock.
struct InstalledFilter {
    Filter filter;
    std::uint32_t generation;
};

struct Settings {
    const InstalledFilter* filter;  // nullptr: ERROR only
    bool colour;
    Format format;
};

Settings current_settings() noexcept;
void restore_settings(const Settings& settings) noexcept;

}  // namespace logging::detail
