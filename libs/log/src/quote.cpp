/*
 * Renders text of unknown content for log output, as a quoted form or as a single safe line.
 * append_quoted walks the input one decoded sequence at a time: the length from sequence_at
 * decides between a byte escape and a look at the code point, which is then escaped or copied.
 * append_line_safe goes byte by byte and shares only the control escapes. is_valid_utf8 runs the
 * same decoder without producing output.
 */
#include "log/quote.hpp"

#include <cstddef>
#include <cstdint>

namespace logging {
namespace {

// Length of the well-formed UTF-8 sequence that starts at text[i], with its
// code point in cp; 0 when text[i] does not start one (RFC 3629, section 4).
std::size_t sequence_at(std::string_view text, std::size_t i, char32_t& cp) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    std::size_t length = 0;
    // Bounds for the second byte only; the leads e0, ed, f0 and f4 narrow them below, and later
    // bytes take the full range 80..bf.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xbf;
    // The leads c0 and c1 are left out, since they could only start overlong forms of ASCII.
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
    // With i inside text the subtraction cannot wrap, and the check keeps the loop below from
    // reading past the end.
    if (text.size() - i < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const std::uint8_t b = byte(i + k);
        const std::uint8_t lo = k == 1 ? low : 0x80;
        const std::uint8_t hi = k == 1 ? high : 0xbf;
        if (b < lo || b > hi) {
            // cp may hold a partial value at this point; the callers use it only when the length
            // is not 0.
            return 0;
        }
        // Each continuation byte adds six bits: c3 a9 starts as 0x03 and ends as (0x03 << 6) |
        // 0x29 = 0xe9.
        cp = (cp << 6) | (b & 0x3fu);
    }
    return length;
}

constexpr char hex_digits[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, char32_t cp) {
    out += "\\u{";
    if (cp >= 0x10) {
        out += hex_digits[(cp >> 4) & 0xf];
    }
    out += hex_digits[cp & 0xf];
    out += '}';
}

// Appends the escape of a control character; false when cp is none.
bool append_control_escape(std::string& out, char32_t cp) {
    switch (cp) {
        case 0x00:
            out += "\\0";
            return true;
        case 0x09:
            out += "\\t";
            return true;
        case 0x0a:
            out += "\\n";
            return true;
        case 0x0d:
            out += "\\r";
            return true;
        default:
            break;
    }
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
        append_unicode_escape(out, cp);
        return true;
    }
    return false;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t length = sequence_at(text, i, cp);
        // Skips one byte, not the expected length, so that decoding resumes at the very next byte:
        // e2 82 41 gives \xe2\x82A.
        if (length == 0) {
            const auto b = static_cast<std::uint8_t>(text[i]);
            out += "\\x";
            out += hex_digits[b >> 4];
            out += hex_digits[b & 0xf];
            ++i;
            continue;
        }
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (!append_control_escape(out, cp)) {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '"';
}

std::string quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

// plain_from marks the start of the run not yet copied, so plain text is appended in whole pieces.
// For a, newline, b it appends a, then the escape, and the tail b after the loop.
void append_line_safe(std::string& out, std::string_view text) {
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        // Single bytes can be tested without decoding: every byte of a multi-byte UTF-8 sequence
        // is 0x80 or above, so none is taken for a control character.
        if ((b < 0x20 && b != '\t') || b == 0x7f) {
            out.append(text.substr(plain_from, i - plain_from));
            append_control_escape(out, b);
            plain_from = i + 1;
        }
    }
    out.append(text.substr(plain_from));
}

// Empty text counts as valid, as the loop never runs.
bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t length = sequence_at(text, i, cp);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace logging
