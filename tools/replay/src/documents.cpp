/*
 * Helpers for building JSON documents and the time and number texts inside them.
 */
#include "documents.hpp"

#include <cmath>
#include <cstdio>

#include "data/merge.hpp"

namespace replay {

data::Value object(std::initializer_list<std::pair<std::string, data::Value>> members) {
    data::Object o;
    for (const auto& [key, value] : members) {
        // A key given twice keeps its last value.
        o.insert_or_assign(key, value);
    }
    return data::Value(std::move(o));
}

void patch(data::Value& document, data::Value update) {
    data::merge(document, std::move(update));
}

std::string timestamp(std::chrono::milliseconds offset) {
    // Offsets count from 13:20, so 61500 ms reads 13:21:01.500.
    const long long ms = (13LL * 3600 + 20 * 60) * 1000 + offset.count();
    const long long seconds = ms / 1000;
    char text[40];
    std::snprintf(text, sizeof text, "2024-05-26T%02lld:%02lld:%02lld.%03lldZ", seconds / 3600 % 24,
                  seconds / 60 % 60, seconds % 60, ms % 1000);
    return text;
}

std::string lap_time(double seconds) {
    // Rounding to whole milliseconds before splitting lets the carry reach the minutes: 59.9996
    // gives "1:00.000", not "0:60.000".
    const long long ms = std::llround(seconds * 1000);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", ms / 60000, ms / 1000 % 60, ms % 1000);
    return text;
}

// format must hold exactly one conversion for a double; results over 31 characters are cut.
std::string decimal(double value, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace replay
