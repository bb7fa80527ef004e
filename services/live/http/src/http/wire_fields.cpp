/*
 * Turns a handler's headers into the list that is written to the client, and formats the date that
 * completes it. wire_fields goes through the headers once, in their order: a field the connection
 * owns is skipped silently, and only the others are tested for a valid name and value and logged
 * when they fail. Nothing is kept between calls, and the time comes in as an argument, so a caller
 * decides which moment the date shows.
 */
#include "http/wire_fields.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "log/log.hpp"

namespace live::http {
namespace {

constexpr std::array<std::string_view, 7> connection_owned = {
    "content-length",   "transfer-encoding", "connection", "keep-alive",
    "proxy-connection", "upgrade",           "te"};

// Compares ASCII ranges directly rather than through isalnum, so the locale has no say; a byte of
// 128 or more, as in UTF-8 text, matches nothing.
bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return true;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_name(std::string_view name) {
    // The loop below would find nothing wrong with an empty name, so it is refused here.
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        if (!is_token_char(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

bool valid_value(std::string_view value) {
    // The length 3 is needed because the literal holds a NUL: a view made from the pointer alone
    // would end there and look for CR and LF only.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

std::vector<Field> wire_fields(const Headers& headers, std::chrono::system_clock::time_point now) {
    std::vector<Field> out;
    out.reserve(headers.size() + 1);
    bool has_date = false;
    for (const Field& f : headers) {
        bool owned = false;
        for (std::string_view n : connection_owned) {
            owned = owned || same_name(f.name, n);
        }
        if (owned) {
            continue;
        }
        if (!valid_name(f.name) || !valid_value(f.value)) {
            LIVE_LOG_ERROR("live::http", "invalid response header dropped",
                           logging::text("name", f.name));
            continue;
        }
        // Noted only after the checks, so a date field dropped for a bad value still gets a
        // generated one in its place.
        has_date = has_date || same_name(f.name, "date");
        out.push_back(f);
    }
    if (!has_date) {
        out.emplace_back("date", http_date(now));
    }
    return out;
}

std::string http_date(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Formatted by hand: strftime's day and month names follow the locale.
    static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::array<char, 40> buf{};
    // tm_year counts from 1900 and tm_mon from 0: 94 and 10 give "Nov 1994". The usual result has
    // 29 characters, well within the buffer.
    int n = std::snprintf(buf.data(), buf.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          days[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                          months[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace live::http
