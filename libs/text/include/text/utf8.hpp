// Well-formed UTF-8 (RFC 3629, section 4): no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequences.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

// The length of the well-formed sequence that starts at text[at], with its
// code point in code_point; 0 when text[at] starts none (a stray continuation
// byte, an invalid lead byte, or a sequence that is overlong, a surrogate,
// above U+10FFFF or cut short). Precondition: at < text.size().
[[nodiscard]] std::size_t sequence_at(std::string_view text, std::size_t at,
                                      char32_t& code_point) noexcept;

// True when the whole text is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace text
