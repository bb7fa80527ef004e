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
#pragma once

#include <string>
#include <string_view>

namespace logging {

// Appends the quoted debug form of text to out.
void append_quoted(std::string& out, std::string_view text);
[[nodiscard]] std::string quoted(std::string_view text);

// Appends text with control characters escaped as in the quoted form, and
// nothing else changed (no quotes added, quotes and backslashes kept, bytes
// >= 0x80 kept). Keeps a message or a pre-rendered value on one line.
void append_line_safe(std::string& out, std::string_view text);

// True when text is well-formed UTF-8 (RFC 3629).
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace logging
