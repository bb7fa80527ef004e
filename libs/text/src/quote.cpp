/*
 * Makes text printable in two ways: quoted, with escapes chosen by the Escape argument, or
 * unquoted with just its ASCII controls escaped. The quoted default branch walks code points and
 * keeps printable non-ASCII characters, while the non_ascii branch walks bytes and never decodes.
 * Everything is appended to the caller's string, and the control escapes are shared by the code
 * point walk and append_line_safe.
 */
#include "text/quote.hpp"

#include <cstddef>

#include "short_escape.hpp"
#include "text/utf8.hpp"

namespace text {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_byte_escape(std::string& out, std::uint8_t b) {
    out += "\\x";
    out += hex_digits[b >> 4];
    out += hex_digits[b & 0xf];
}

void append_unicode_escape(std::string& out, char32_t cp) {
    out += "\\u{";
    if (cp >= 0x10) {
        out += hex_digits[(cp >> 4) & 0xf];
    }
    out += hex_digits[cp & 0xf];
    out += '}';
}

constexpr ShortEscape control_escapes[] = {
    {0x00, "\\0"}, {0x09, "\\t"}, {0x0a, "\\n"}, {0x0d, "\\r"}};
// Of the non-ASCII form, which escapes every other byte in hex.
constexpr ShortEscape ascii_escapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\r', "\\r"}};

// Appends the escape of a control character; false when cp is none.
bool append_control_escape(std::string& out, char32_t cp) {
    if (append_short_escape(out, control_escapes, cp)) {
        return true;
    }
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
        append_unicode_escape(out, cp);
        return true;
    }
    return false;
}

void append_controls_escaped(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t length = sequence_at(text, i, cp);
        if (length == 0) {
            // A byte that starts no well-formed sequence keeps its value in the output: a lone
            // 0xff becomes \xff, and decoding resumes at the next byte.
            append_byte_escape(out, static_cast<std::uint8_t>(text[i]));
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
}

void append_non_ascii_escaped(std::string& out, std::string_view text) {
    for (const char ch : text) {
        const auto b = static_cast<std::uint8_t>(ch);
        // The table goes first, or a newline would come out as \x0a instead of \n.
        if (append_short_escape(out, ascii_escapes, b)) {
            continue;
        }
        if (b < 0x20 || b >= 0x7f) {
            append_byte_escape(out, b);
        } else {
            out += ch;
        }
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, Escape escape) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    if (escape == Escape::non_ascii) {
        append_non_ascii_escaped(out, text);
    } else {
        append_controls_escaped(out, text);
    }
    out += '"';
}

std::string quoted(std::string_view text, Escape escape) {
    std::string out;
    append_quoted(out, text, escape);
    return out;
}

void append_line_safe(std::string& out, std::string_view text) {
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        // Bytes from 0x80 up pass through undecoded, so multi-byte characters stay whole.
        if ((b < 0x20 && b != '\t') || b == 0x7f) {
            out.append(text.substr(plain_from, i - plain_from));
            // The result can be ignored: each byte that passes the test above is a control, so an
            // escape is always appended.
            append_control_escape(out, b);
            plain_from = i + 1;
        }
    }
    // Copies the run after the last control, or the whole text when there was none; plain_from is
    // at most text.size(), which substr accepts.
    out.append(text.substr(plain_from));
}

}  // namespace text
