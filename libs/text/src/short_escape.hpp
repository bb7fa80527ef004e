// Characters that an escaping writes as a backslash and one letter.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace text {

struct ShortEscape {
    char32_t code_point;
    std::string_view text;  // what stands for it, backslash included
};

// Appends the short escape that `table` gives cp; false when it gives none.
inline bool append_short_escape(std::string& out, std::span<const ShortEscape> table, char32_t cp) {
    for (const ShortEscape& escape : table) {
        if (escape.code_point == cp) {
            out += escape.text;
            return true;
        }
    }
    return false;
}

}  // namespace text
