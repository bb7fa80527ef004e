// Character classes and percent-encoding shared by the URL parser and its
// host parser.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace client::url_text {

inline bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
inline bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hex_value(int c) {
    return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
inline char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
inline std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}
inline bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lowered(a) == lowered(b);
}

inline void append_escaped(std::string& out, unsigned char c) {
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    out += '%';
    out += hex_digits[c >> 4];
    out += hex_digits[c & 0xF];
}

// A percent-encode set of the Standard: true for the bytes it encodes.
using EncodeSet = bool (*)(unsigned char);

inline bool c0_control_set(unsigned char c) {
    return c < 0x20 || c > 0x7E;
}

inline void encode_into(std::string& out, unsigned char c, EncodeSet set) {
    if (set(c)) {
        append_escaped(out, c);
    } else {
        out += static_cast<char>(c);
    }
}

inline std::string encoded(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        encode_into(out, static_cast<unsigned char>(c), set);
    }
    return out;
}

// Every "%" and two hexadecimal digits as the byte they stand for; any other
// "%" stays.
inline std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The Standard's host parser: the serialised host, or nothing on failure.
// opaque selects the opaque-host parser of non-special URLs.
[[nodiscard]] std::optional<std::string> parse_host(std::string_view input, bool opaque);

}  // namespace client::url_text
