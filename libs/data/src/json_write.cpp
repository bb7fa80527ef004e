// Compact JSON writer.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "data/json.hpp"
#include "string_scan.hpp"

namespace data {

namespace {

// For each byte: 0 when it is written as it is, otherwise the letter of its
// short escape, or 'u' for the \u00XX form.
constexpr std::array<char, 256> escape_table = [] {
    std::array<char, 256> t{};
    // The loop has to come first: it marks all 32 control characters 'u', and the lines below then
    // overwrite the five that have a short escape.
    for (int c = 0; c < 0x20; ++c) {
        t[c] = 'u';
    }
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

// The first byte at or after p that needs an escape, or end.
const char* skip_unescaped(const char* p, const char* end) {
    return detail::find_string_stop<false>(p, end);
}

// Alternates between copying a run that needs no escape and writing one escape, so a"b goes out as
// the run a, the escape \" and the run b. Two escapes in a row just make the run between them
// empty.
void write_string(std::string_view text, std::string& out) {
    out.push_back('"');
    const char* p = text.data();
    const char* end = p + text.size();
    while (p != end) {
        const char* run = p;
        p = skip_unescaped(p, end);
        out.append(run, p);
        if (p == end) {
            break;
        }
        // The table needs a non-zero entry for each byte the scan stops at, since a 0 here would
        // be written after the backslash as a NUL byte.
        const char e = escape_table[static_cast<unsigned char>(*p)];
        if (e == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            const auto c = static_cast<unsigned char>(*p);
            const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(esc, 6);
        } else {
            const char esc[2] = {'\\', e};
            out.append(esc, 2);
        }
        ++p;
    }
    out.push_back('"');
}

template <typename Integer>
void write_integer(Integer n, std::string& out) {
    // The longest 64-bit integers, signed or unsigned, take 20 characters, so to_chars cannot run
    // out of room and ec needs no check.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, end);
}

// The shortest digits that read back as d, laid out as 0.D x 10^p would be:
// plain decimal for 10^-5 < |d| < 10^16, otherwise with an exponent.
void write_double(double d, std::string& out) {
    if (!std::isfinite(d)) {
        out += "null";  // not produced by reading; JSON has no literal for it
        return;
    }
    // Zero keeps its sign and gets a fraction, because the reader would take a bare 0 for an
    // unsigned integer.
    if (d == 0) {
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    char buf[40];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // buf holds [-]d[.ddd]e(+|-)XX
    const char* p = buf;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    // The shortest form of a double has at most 17 significant digits.
    char digits[24];
    int n = 0;
    digits[n++] = *p++;
    if (*p == '.') {
        ++p;
        while (*p != 'e') {
            digits[n++] = *p++;
        }
    }
    ++p;  // 'e'
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
    std::from_chars(*p == '+' ? p + 1 : p, end, exponent);
    // The number of digits that stand before the decimal point: 1.25e+02 gives the digits 125,
    // exponent 2 and point 3.
    const int point = exponent + 1;

    if (point >= n && point <= 16) {
        // A whole number: 1500 has the digits 15 and point 4, so two zeros are added. The ".0"
        // makes it read back as a float.
        out.append(digits, static_cast<std::size_t>(n));
        out.append(static_cast<std::size_t>(point - n), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        // The point falls inside the digits: 12.5 has the digits 125 and point 2.
        out.append(digits, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits + point, static_cast<std::size_t>(n - point));
    } else if (point > -5 && point <= 0) {
        // 0.00125 has the digits 125 and point -2, hence two zeros after "0.".
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits, static_cast<std::size_t>(n));
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<std::size_t>(n - 1));
        }
        // The exponent alone makes the reader choose a float, so 1e16 needs no fraction.
        // write_integer adds neither a plus sign nor padding: 1e-07 comes out as 1e-7.
        out.push_back('e');
        write_integer(point - 1, out);
    }
}

// Writes the items between the brackets, separated by commas.
template <typename Items, typename WriteItem>
void write_list(char open, const Items& items, char close, std::string& out, WriteItem write_item) {
    out.push_back(open);
    bool first = true;
    for (const auto& item : items) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        write_item(item);
    }
    out.push_back(close);
}

// Calls itself through write_list for each element and member value, so the recursion is as deep
// as the value is nested.
void write_value(const Value& value, std::string& out) {
    switch (value.kind()) {
        case Kind::null:
            out += "null";
            return;
        case Kind::boolean:
            out += value.as_bool() ? "true" : "false";
            return;
        case Kind::number:
            // The stored kind picks the format, not the numeric value: a floating 5 is written as
            // 5.0 and an unsigned 5 as 5.
            switch (value.number_kind()) {
                case NumberKind::unsigned_integer:
                    write_integer(value.as_unsigned(), out);
                    return;
                case NumberKind::signed_integer:
                    write_integer(value.as_signed(), out);
                    return;
                case NumberKind::floating:
                    write_double(value.as_double(), out);
                    return;
            }
            return;
        case Kind::string:
            write_string(value.as_string(), out);
            return;
        case Kind::array:
            write_list('[', value.as_array(), ']', out,
                       [&out](const Value& element) { write_value(element, out); });
            return;
        case Kind::object:
            write_list('{', value.as_object(), '}', out, [&out](const Member& member) {
                write_string(member.key, out);
                out.push_back(':');
                write_value(member.value, out);
            });
            return;
    }
}

}  // namespace

// Appends to out without clearing it, so a caller can build a longer text around the value.
void write_json(const Value& value, std::string& out) {
    write_value(value, out);
}

std::string to_json(const Value& value) {
    std::string out;
    write_value(value, out);
    return out;
}

void write_json_string(std::string_view text, std::string& out) {
    write_string(text, out);
}

}  // namespace data
