// The quoted debug form of text, as log fields and error messages show it.
//
// The text is written between double quotes. Valid UTF-8 is written as itself,
// except for these escapes:
//
//   "  ->  \"   and   \  ->  \\   (quote and backslash)
//   U+0000 -> \0     U+0009 -> \t     U+000A -> \n     U+000D -> \r
//   every other control character (U+0001..U+001F, U+007F, U+0080..U+009F)
//        -> \u{hex}, lower-case hex without leading zeros: ESC is \u{1b}
//   every byte that is not part of a well-formed UTF-8 sequence (a stray
//   continuation byte, a truncated sequence, an overlong form, a surrogate,
//   anything above U+10FFFF) -> \x and two lower-case hex digits: \xff
//
// So the form never holds a raw control byte, never holds invalid UTF-8, and
// keeps readable names ("Pérez") readable.
//
// Escape::non_ascii is for text that is to be shown as printable ASCII only,
// byte by byte: the quote and the backslash as above, \t, \n and \r, and every
// other byte below 0x20 or from 0x7f up as \x and two lower-case hex digits,
// whether or not it belongs to valid UTF-8 ("Pérez" -> "P\xc3\xa9rez",
// NUL -> \x00).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace text {

enum class Escape : std::uint8_t {
    control,    // quotes, backslashes, control characters, invalid UTF-8
    non_ascii,  // quotes, backslashes and every byte outside printable ASCII
};

// Appends the quoted debug form of text to out.
void append_quoted(std::string& out, std::string_view text, Escape escape = Escape::control);
[[nodiscard]] std::string quoted(std::string_view text, Escape escape = Escape::control);

// Appends text with the bytes below 0x20 (tab excepted) and 0x7f escaped as
// in the quoted form, and nothing else changed: no quotes added, quotes and
// backslashes kept, bytes >= 0x80 kept. Keeps a log message or an already
// rendered value on one line.
void append_line_safe(std::string& out, std::string_view text);

}  // namespace text
