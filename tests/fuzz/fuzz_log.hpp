// Log lines written while a fuzz target runs: captured in memory (nothing
// reaches standard output), at every level, and checked after each input.
#pragma once

#include "fuzz_support.hpp"
#include "log/capture.hpp"

namespace fuzz {

// One capture for the whole run: installing a filter is not free, so it is
// not done per input.
inline logging::Capture& log_capture() {
    static logging::Capture* const capture = new logging::Capture("trace");
    return *capture;
}

// Whatever bytes went into them, the lines written are one line each, of
// valid UTF-8 and without control characters (C0, DEL or C1).
inline void check_log_lines() {
    logging::Capture& capture = log_capture();
    for (const logging::Capture::Line& line : capture.lines()) {
        const std::string_view text = line.text;
        check(is_utf8(text), "log line is not valid UTF-8");
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto b = static_cast<unsigned char>(text[i]);
            const bool c1 =
                b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
            check(b >= 0x20 && b != 0x7F && !c1, "log line holds a control character");
        }
    }
    capture.clear();
}

}  // namespace fuzz
