#include "text/utf8.hpp"

#include <cstdint>

namespace text {

std::size_t sequence_at(std::string_view text, std::size_t at, char32_t& code_point) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    // The range of the second byte narrows for the leads where an overlong
    // form, a surrogate or a value above U+10FFFF would start.
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xbf;
    char32_t cp = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        cp = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        cp = lead & 0x0fu;
        if (lead == 0xe0) {
            low = 0xa0;  // no overlong forms
        } else if (lead == 0xed) {
            high = 0x9f;  // no surrogates
        }
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        cp = lead & 0x07u;
        if (lead == 0xf0) {
            low = 0x90;  // no overlong forms
        } else if (lead == 0xf4) {
            high = 0x8f;  // nothing above U+10FFFF
        }
    } else {
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const std::uint8_t b = byte(at + k);
        const std::uint8_t lo = k == 1 ? low : 0x80;
        const std::uint8_t hi = k == 1 ? high : 0xbf;
        if (b < lo || b > hi) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3fu);
    }
    code_point = cp;
    return length;
}

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t code_point = 0;
        const std::size_t length = sequence_at(text, i, code_point);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace text
