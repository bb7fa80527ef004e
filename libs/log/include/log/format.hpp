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

// Appends one line without its final newline.
void format_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message, std::span<const Field> fields,
                 bool colour);

}  // namespace logging
