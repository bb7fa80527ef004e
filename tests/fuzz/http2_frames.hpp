// What an HTTP/2 server writes, read back as frames: whole frames, the first
// of them its SETTINGS.
#pragma once

#include <cstddef>
#include <string_view>

#include "fuzz_support.hpp"

namespace fuzz {

// `out` is whole frames, SETTINGS first; with `cut_end`, the last one may
// end early (the client stopped taking bytes inside it).
inline void check_frames(std::string_view out, bool cut_end = false) {
    constexpr std::size_t frame_header_size = 9;
    constexpr unsigned char settings_frame = 0x4;
    bool first = true;
    while (!out.empty()) {
        if (out.size() < frame_header_size) {
            check(cut_end, "the server wrote part of a frame header");
            return;
        }
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(out[i]); };
        const std::size_t length = (std::size_t{byte(0)} << 16) | (byte(1) << 8) | byte(2);
        if (first) {
            check(byte(3) == settings_frame, "the server's first frame is not SETTINGS");
            first = false;
        }
        if (out.size() - frame_header_size < length) {
            check(cut_end, "the server wrote part of a frame");
            return;
        }
        out.remove_prefix(frame_header_size + length);
    }
}

}  // namespace fuzz
