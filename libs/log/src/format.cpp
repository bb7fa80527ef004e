/*
 * Lays out one log event as a text line or as a JSON object, appending to a string that the caller
 * owns. Both layouts share the timestamp writer and pick the level's name from tables indexed by
 * the level's numeric value. They differ in escaping: the text layout quotes or line-escapes
 * values by field form, while the JSON layout passes strings through the JSON escaper and writes
 * integer fields bare.
 */
#include "log/format.hpp"

#include <array>
#include <cstdint>

#include "text/json_string.hpp"
#include "text/quote.hpp"

namespace logging {
namespace {

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";

// This table and the two below are indexed by Level, so their entries must keep the order of that
// enum: Level::info is 2 and picks " INFO", "INFO" and green.
constexpr std::array<std::string_view, 5> level_labels{"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::array<std::string_view, 5> level_names{"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
constexpr std::array<std::string_view, 5> level_colours{"\x1b[35m", "\x1b[34m", "\x1b[32m",
                                                        "\x1b[33m", "\x1b[31m"};

// Digits are produced from the lowest up and then written in reverse. The width is a minimum for
// the digits alone, without the sign: 7 at width 2 gives "07", and 12345 at width 4 stays "12345".
// The do loop makes zero yield one digit.
void append_digits(std::string& out, long long value, int width) {
    std::array<char, 24> digits{};
    int count = 0;
    auto rest = static_cast<unsigned long long>(value < 0 ? -value : value);
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0) {
        out += '-';
    }
    for (int pad = count; pad < width; ++pad) {
        out += '0';
    }
    while (count > 0) {
        out += digits[--count];
    }
}

void append_styled(std::string& out, std::string_view style, std::string_view text, bool colour) {
    if (colour) {
        out += style;
    }
    out += text;
    if (colour) {
        out += reset;
    }
}

}  // namespace

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor rounds towards the past even before 1970, where a plain duration cast would round
    // towards zero. The time of day left after taking off the day is therefore never negative.
    const auto micros = floor<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss clock{micros - day};
    append_digits(out, static_cast<int>(date.year()), 4);
    out += '-';
    append_digits(out, static_cast<unsigned>(date.month()), 2);
    out += '-';
    append_digits(out, static_cast<unsigned>(date.day()), 2);
    out += 'T';
    append_digits(out, clock.hours().count(), 2);
    out += ':';
    append_digits(out, clock.minutes().count(), 2);
    out += ':';
    append_digits(out, clock.seconds().count(), 2);
    out += '.';
    // The time was cut to microseconds above, so the subseconds count runs from 0 to 999999 and
    // needs its leading zeros: 1234 microseconds is written as "001234".
    append_digits(out, clock.subseconds().count(), 6);
    out += 'Z';
}

void append_value(std::string& out, const Field& field) {
    if (field.form == Field::Form::text) {
        text::append_quoted(out, field.value);
    } else {
        // Integers and values already in debug form get no quotes, but control characters are
        // still escaped so that a value can't break the line.
        text::append_line_safe(out, field.value);
    }
}

void format_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message, std::span<const Field> fields,
                 bool colour) {
    const auto index = static_cast<std::size_t>(level);
    if (colour) {
        out += dim;
    }
    append_timestamp(out, time);
    if (colour) {
        out += reset;
    }
    out += ' ';
    append_styled(out, level_colours[index], level_labels[index], colour);
    out += ' ';
    if (colour) {
        out += dim;
    }
    out += target;
    out += ':';
    if (colour) {
        out += reset;
    }
    if (!message.empty()) {
        out += ' ';
        text::append_line_safe(out, message);
    }
    // The separating space comes before each field, so the line has no trailing blank whether or
    // not there are fields.
    for (const Field& field : fields) {
        out += ' ';
        append_styled(out, italic, field.name, colour);
        append_styled(out, dim, "=", colour);
        append_value(out, field);
    }
}

void format_json_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                      std::string_view target, std::string_view message,
                      std::span<const Field> fields) {
    out += R"({"time":")";
    append_timestamp(out, time);
    out += R"(","level":")";
    out += level_names[static_cast<std::size_t>(level)];
    out += R"(","target":)";
    text::append_json_string(out, target);
    out += R"(,"message":)";
    text::append_json_string(out, message);
    out += R"(,"fields":{)";
    bool first = true;
    for (const Field& field : fields) {
        if (!first) {
            out += ',';
        }
        first = false;
        text::append_json_string(out, field.name);
        out += ':';
        // The digits go out unquoted and unchecked, so a field marked integer must hold a valid
        // JSON number, as integer() is meant to supply.
        if (field.form == Field::Form::integer) {
            out += field.value;
        } else {
            text::append_json_string(out, field.value);
        }
    }
    out += "}}";
}

}  // namespace logging
