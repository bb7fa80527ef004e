/*
 * Looks up header fields by name and lower-cases ASCII text.
 */
#include "test_support/header_list.hpp"

#include <algorithm>

namespace live::test {

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        // The comparison is exact, so the case must match; of repeated fields the first wins.
        if (n == name) {
            return v;
        }
    }
    return std::nullopt;
}

std::string lower_case(std::string_view text) {
    std::string out(text.size(), '\0');
    std::transform(text.begin(), text.end(), out.begin(), [](char c) {
        // Only A to Z change, whatever the locale.
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

}  // namespace live::test
