// Reading and writing JSON text (RFC 8259).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "data/value.hpp"
#include "result/result.hpp"

namespace data {

// Arrays and objects nest at most this deep; a deeper text is invalid.
inline constexpr int max_depth = 127;

// A document holds at most this many values unless the reader is told
// otherwise: every scalar, array and object counts, as it is read. A value
// takes tens of bytes in memory for every byte or two of its text, so the
// limit, not the size of the text, bounds what one document may cost.
inline constexpr std::size_t default_max_values = 4'000'000;

struct ReadError {
    enum class Kind : std::uint8_t {
        invalid,          // not a JSON text, or nested beyond max_depth
        too_many_values,  // more values than the reader was allowed
    };

    std::size_t offset = 0;  // byte offset in the text where reading stopped
    std::string reason;
    Kind kind = Kind::invalid;

    // "<reason> at byte <offset>"
    [[nodiscard]] std::string message() const;
};

// Reads one JSON text with only whitespace around it. Fails for an invalid
// text (invalid UTF-8, a lone surrogate escape, a control character in a
// string, nesting beyond max_depth, a number beyond the float range, trailing
// content, ...) and for one of more than max_values values, at the first
// value past the limit. Never throws except on allocation failure.
[[nodiscard]] result::Result<Value, ReadError> read_json(
    std::string_view text, std::size_t max_values = default_max_values);

// Appends the compact text of value to out: no whitespace, members in key
// order, floats in their shortest round-trip form.
void write_json(const Value& value, std::string& out);
[[nodiscard]] std::string to_json(const Value& value);

// Appends the JSON string literal of text (quotes included) to out.
void write_json_string(std::string_view text, std::string& out);

}  // namespace data
