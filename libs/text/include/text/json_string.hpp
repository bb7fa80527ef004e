// Text as a JSON string (RFC 8259, section 7), for log lines that are JSON
// objects.
//
// The text is written between double quotes. Valid UTF-8 is written as itself,
// except for these escapes:
//
//   "  ->  \"     \  ->  \\     U+0008 -> \b   U+000C -> \f
//   U+000A -> \n  U+000D -> \r  U+0009 -> \t
//   every other control character (U+0000..U+001F, U+007F, U+0080..U+009F)
//        -> \u and four lower-case hex digits: ESC is \u001b
//   U+2028 and U+2029 (line and paragraph separators) -> \u2028, \u2029
//
// Every byte that is not part of a well-formed UTF-8 sequence (text/utf8.hpp)
// is replaced by U+FFFD, one for each such byte. So the string is always
// valid JSON in valid UTF-8, holds no raw control character, and keeps
// readable names ("Pérez") readable.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Appends the JSON string of text, quotes included, to out.
void append_json_string(std::string& out, std::string_view text);
[[nodiscard]] std::string json_string(std::string_view text);

}  // namespace text
