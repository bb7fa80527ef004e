/*
 * Reads variables from the process environment, and tries a lower-case name before its upper-case
 * form through whatever lookup the caller supplies.
 */
#include "env/lookup.hpp"

#include <cstdlib>

namespace env {

std::optional<std::string> from_process(std::string_view name) {
    // getenv needs a NUL-terminated name, which a string_view does not promise.
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> lower_case_first(const Lookup& lookup, std::string_view lower_name) {
    std::string upper_name(lower_name);
    for (char& c : upper_name) {
        // Converts ASCII letters only, independent of the locale.
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    for (const std::string_view name : {lower_name, std::string_view(upper_name)}) {
        std::optional<std::string> value = lookup(name);
        if (value && !value->empty()) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace env
