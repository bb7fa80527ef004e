/*
 * Keeps header fields in the order they were added, names stored in lower case and matched without
 * regard to ASCII case; add() lets a name repeat, set() leaves it once.
 */
#include "http/headers.hpp"

#include <algorithm>

namespace live::http {
namespace {

char lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_name(std::string_view name) {
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) noexcept {
    // Sizes go first: std::equal takes its length from `a` alone and would read past a shorter
    // `b`.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

void Headers::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(lower_name(name), std::string(value));
}

void Headers::set(std::string_view name, std::string_view value) {
    auto first = std::find_if(fields_.begin(), fields_.end(),
                              [&](const Field& f) { return same_name(f.name, name); });
    if (first == fields_.end()) {
        add(name, value);
        return;
    }
    // The first match keeps its place and later ones go: setting `a` in a, b, a leaves a, b.
    first->value.assign(value);
    fields_.erase(std::remove_if(std::next(first), fields_.end(),
                                 [&](const Field& f) { return same_name(f.name, name); }),
                  fields_.end());
}

std::size_t Headers::remove(std::string_view name) {
    return std::erase_if(fields_, [&](const Field& f) { return same_name(f.name, name); });
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
    for (const Field& f : fields_) {
        if (same_name(f.name, name)) {
            // Views the first match's stored value, so it must not be used after that field is
            // changed or removed.
            return std::string_view(f.value);
        }
    }
    return std::nullopt;
}

}  // namespace live::http
