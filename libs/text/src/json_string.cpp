#include "text/json_string.hpp"

#include "short_escape.hpp"
#include "text/utf8.hpp"

namespace text {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr std::string_view replacement = "\xef\xbf\xbd";  // U+FFFD

void append_u_escape(std::string& out, char32_t cp) {
    out += "\\u";
    // Four digits are enough because no caller passes more than 0x2029, which gives 2, 0, 2, 9.
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += hex_digits[(cp >> shift) & 0xf];
    }
}

constexpr ShortEscape short_escapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {0x08, "\\b"}, {0x0c, "\\f"},
    {0x0a, "\\n"}, {0x0d, "\\r"},  {0x09, "\\t"},
};

// Appends the escape of cp; false when cp is written as itself.
bool append_escape(std::string& out, char32_t cp) {
    if (append_short_escape(out, short_escapes, cp)) {
        return true;
    }
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
        append_u_escape(out, cp);
        return true;
    }
    return false;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t length = sequence_at(text, i, cp);
        if (length == 0) {
            out += replacement;
            // Skips one byte only, so a cut-short E2 82 gives two replacements.
            ++i;
            continue;
        }
        if (!append_escape(out, cp)) {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '"';
}

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

}  // namespace text
