// The logger's process-wide settings, saved and restored by Capture.
#pragma once

#include "log/filter.hpp"

namespace logging::detail {

struct Settings {
    const Filter* filter;  // nullptr: ERROR only
    bool colour;
};

Settings current_settings() noexcept;
void restore_settings(const Settings& settings) noexcept;

}  // namespace logging::detail
