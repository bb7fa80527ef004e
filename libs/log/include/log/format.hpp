// The layout of one log line:
//
//   <timestamp> <LEVEL> <target>: <message> <name=value> <name=value>
//
// The timestamp is UTC in RFC 3339 form with microseconds and "Z"; the level
// is right-aligned in five columns (TRACE, DEBUG, " INFO", " WARN", ERROR).
// Text values are in quoted debug form (text/quote.hpp), other values as they
// are. An empty message leaves just the fields after the target. Control
// characters in the message and in pre-rendered values are escaped, so one
// event is always one line.
//
// With colour, the timestamp is dim, the level coloured (TRACE magenta, DEBUG
// blue, INFO green, WARN yellow, ERROR red), the target and its colon dim,
// field names italic and each "=" dim; every styled piece ends with a reset:
//
//   ESC[2m<timestamp>ESC[0m ESC[32m INFOESC[0m ESC[2m<target>:ESC[0m <message>
//   ESC[3m<name>ESC[0mESC[2m=ESC[0m<value>
//
// As JSON (Format::json), one object per line, members in this order:
//
//   {"time":"2026-12-16T13:09:55.123456Z","level":"INFO","target":"live",
//    "message":"starting live service","fields":{"addr":"0.0.0.0:4000"}}
//
// "level" is the level's name without padding; "fields" is always there, an
// object of the fields in their order ({} without any): a text field as a
// string of the text itself, an integer as a number, a value in debug form
// as a string of that form. Every string is escaped as text/json_string.hpp
// says, so a line is valid JSON in valid UTF-8 whatever the text, and never
// holds colour codes.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace logging {

// Appends "2026-12-16T13:09:55.123456Z": time rounded down to the microsecond.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time);

// Appends the rendered value of a field (quoted text or the value as it is).
void append_value(std::string& out, const Field& field);

// Appends one line of the text layout without its final newline.
void format_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message, std::span<const Field> fields,
                 bool colour);

// Appends one line as a JSON object, without its final newline.
void format_json_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                      std::string_view target, std::string_view message,
                      std::span<const Field> fields);

}  // namespace logging
