// The small pieces of text the benchmark's tables are made of.
#pragma once

#include <cstdio>
#include <string>

namespace fanout {

// printf into a string of at most 511 characters.
template <class... Values>
std::string format(const char* pattern, Values... values) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// A ratio with two decimals (or as many as asked for), "-" when there is
// none (0).
inline std::string ratio_text(double ratio, int decimals = 2) {
    return ratio > 0 ? format("%.*f", decimals, ratio) : std::string("-");
}

}  // namespace fanout
