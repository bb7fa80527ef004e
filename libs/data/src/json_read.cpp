// A single-pass recursive-descent JSON reader.
//
// Numbers are classified as the value type wants them: an integer literal
// becomes unsigned (0 to 2^64-1) or signed (negative, down to -2^63); "-0",
// integers beyond both ranges and every literal with a fraction or an exponent
// become floats. A literal too large for a float makes the text invalid; one
// too small to be told from zero reads as zero.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "data/json.hpp"
#include "string_scan.hpp"
#include "text/hex.hpp"

namespace data {

std::string ReadError::message() const {
    return reason + " at byte " + std::to_string(offset);
}

namespace {

// The first byte at or after p that a string does not copy as it is: all but
// printable ASCII other than the quote and the backslash.
const char* skip_plain_string_bytes(const char* p, const char* end) {
    return detail::find_string_stop<true>(p, end);
}

// The members of the objects and the elements of the arrays being read, one
// list per nesting level, reused from one container to the next and from one
// text to the next: a container is collected here and then moved into storage
// of its exact size, instead of growing its own storage step by step. Only one
// container per level is open at a time, so each list holds the entries of
// that one container.
//
// A level's list is looked up again after reading a nested value: opening a
// deeper level may move the lists (not the entries they hold).
class Scratch {
  public:
    Object::Members& members(int depth) { return level(depth).members; }
    Array& elements(int depth) { return level(depth).elements; }

    // Empties every list, and lets go of deep levels and of lists that grew
    // long, so that a thread keeps little after reading an unusual text.
    void reset() noexcept {
        constexpr std::size_t kept_levels = 16;
        constexpr std::size_t kept_entries = 64;
        if (levels_.size() > kept_levels) {
            levels_.resize(kept_levels);
        }
        for (Level& level : levels_) {
            level.members.clear();
            level.elements.clear();
            if (level.members.capacity() > kept_entries) {
                Object::Members().swap(level.members);
            }
            if (level.elements.capacity() > kept_entries) {
                Array().swap(level.elements);
            }
        }
    }

  private:
    struct Level {
        Object::Members members;
        Array elements;
    };

    Level& level(int depth) {
        const auto index = static_cast<std::size_t>(depth);
        if (index >= levels_.size()) {
            levels_.resize(index + 1);
        }
        return levels_[index];
    }

    std::vector<Level> levels_;
};

// The scratch lists of the calling thread, emptied again when a read ends,
// also by an exception. A read never starts another one on the same thread.
class ThreadScratch {
  public:
    ThreadScratch() : scratch_(of_this_thread()) {}
    ~ThreadScratch() { scratch_.reset(); }
    ThreadScratch(const ThreadScratch&) = delete;
    ThreadScratch& operator=(const ThreadScratch&) = delete;

    Scratch& get() noexcept { return scratch_; }

  private:
    static Scratch& of_this_thread() {
        thread_local Scratch scratch;
        return scratch;
    }

    Scratch& scratch_;
};

class Reader {
  public:
    Reader(std::string_view text, std::size_t max_values, Scratch& scratch)
        : begin_(text.data()),
          p_(text.data()),
          end_(text.data() + text.size()),
          max_values_(max_values),
          values_left_(max_values),
          scratch_(scratch) {}

    result::Result<Value, ReadError> read_document() {
        Value value;  // read_value expects a null value
        skip_whitespace();
        if (read_value(value, 0)) {
            skip_whitespace();
            if (p_ == end_) {
                return value;
            }
            fail("trailing content after the JSON value");
        }
        const auto offset = static_cast<std::size_t>(p_ - begin_);
        if (too_many_values_) {
            return result::fail(ReadError{
                offset, "more than " + std::to_string(max_values_) + " values in the document",
                ReadError::Kind::too_many_values});
        }
        return result::fail(ReadError{offset, reason_});
    }

  private:
    bool fail(const char* reason) {
        if (reason_ == nullptr) {
            reason_ = reason;
        }
        return false;
    }

    void skip_whitespace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }

    // Steps past c when it comes next.
    bool take(char c) {
        if (p_ != end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    // Steps into an array or object: past its bracket and any white space.
    bool enter_container(int depth) {
        if (depth > max_depth) {
            return fail("nesting too deep");
        }
        ++p_;
        skip_whitespace();
        return true;
    }

    // The items gathered in a scratch list, moved to a list of their own; the
    // scratch list is left empty, its capacity kept for the next container.
    template <typename List>
    static List take_items(List& scratch) {
        List items;
        items.reserve(scratch.size());
        for (auto& item : scratch) {
            items.push_back(std::move(item));
        }
        scratch.clear();
        return items;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return fail("invalid literal");
        }
        p_ += word.size();
        return true;
    }

    // out is null when this is called, so a new value may be constructed over
    // it directly: a null value holds nothing that would need releasing.
    bool read_value(Value& out, int depth) {
        if (p_ == end_) {
            return fail("unexpected end of text");
        }
        if (values_left_ == 0) {
            too_many_values_ = true;
            return fail("too many values");
        }
        --values_left_;
        switch (*p_) {
            case '{':
                return read_object(out, depth + 1);
            case '[':
                return read_array(out, depth + 1);
            case '"':
                new (&out) Value(std::string());
                return read_string(out.as_string());
            case 't':
                new (&out) Value(true);
                return literal("true");
            case 'f':
                new (&out) Value(false);
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return read_number(out);
        }
    }

    // The items of an array or object, from its opening bracket past the
    // `close` one: read_item() reads one item, the white space before it
    // skipped, and finish(empty) makes the value at the end. The reasons say
    // what failed where the text ends early or an item is followed by neither
    // a comma nor `close`.
    template <typename ReadItem, typename Finish>
    bool read_items(int depth, char close, const char* end_reason, const char* separator_reason,
                    ReadItem read_item, Finish finish) {
        if (!enter_container(depth)) {
            return false;
        }
        if (take(close)) {
            finish(true);
            return true;
        }
        for (;;) {
            skip_whitespace();
            if (!read_item()) {
                return false;
            }
            skip_whitespace();
            if (p_ == end_) {
                return fail(end_reason);
            }
            if (take(',')) {
                continue;
            }
            if (take(close)) {
                finish(false);
                return true;
            }
            return fail(separator_reason);
        }
    }

    bool read_array(Value& out, int depth) {
        return read_items(
            depth, ']', "unexpected end of text in an array", "expected ',' or ']' in an array",
            // Nested containers use the deeper levels' lists.
            [&] { return read_value(scratch_.elements(depth).emplace_back(), depth); },
            [&](bool empty) {
                new (&out) Value(empty ? Array() : take_items(scratch_.elements(depth)));
            });
    }

    bool read_object(Value& out, int depth) {
        return read_items(
            depth, '}', "unexpected end of text in an object", "expected ',' or '}' in an object",
            [&] { return read_member(scratch_.members(depth).emplace_back(), depth); },
            [&](bool empty) {
                new (&out) Value(empty ? Object()
                                       : Object::from_members(take_items(scratch_.members(depth))));
            });
    }

    // A key, a colon and a value.
    bool read_member(Member& member, int depth) {
        if (p_ == end_ || *p_ != '"') {
            return fail("expected a string key in an object");
        }
        if (!read_string(member.key)) {
            return false;
        }
        skip_whitespace();
        if (!take(':')) {
            return fail("expected ':' after an object key");
        }
        skip_whitespace();
        return read_value(member.value, depth);
    }

    bool read_hex4(std::uint32_t& unit) {
        if (end_ - p_ < 4) {
            return fail("truncated \\u escape");
        }
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = text::hex_digit(p_[i]);
            if (d < 0) {
                return fail("invalid \\u escape");
            }
            unit = unit * 16 + static_cast<std::uint32_t>(d);
        }
        p_ += 4;
        return true;
    }

    static void append_utf8(std::string& s, std::uint32_t cp) {
        if (cp < 0x80) {
            s.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // After a backslash.
    bool read_escape(std::string& s) {
        if (p_ == end_) {
            return fail("truncated escape");
        }
        // The one-letter escapes, and the characters they stand for.
        constexpr std::string_view letters = "\"\\/bfnrt";
        constexpr std::string_view characters = "\"\\/\b\f\n\r\t";
        const char c = *p_++;
        if (const std::size_t i = letters.find(c); i != std::string_view::npos) {
            s.push_back(characters[i]);
            return true;
        }
        if (c != 'u') {
            --p_;
            return fail("invalid escape");
        }
        std::uint32_t unit = 0;
        if (!read_hex4(unit)) {
            return false;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return fail("lone low surrogate escape");
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                return fail("lone high surrogate escape");
            }
            p_ += 2;
            std::uint32_t low = 0;
            if (!read_hex4(low)) {
                return false;
            }
            if (low < 0xDC00 || low > 0xDFFF) {
                return fail("lone high surrogate escape");
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(s, unit);
        return true;
    }

    // Checks one multi-byte UTF-8 sequence at p_ (RFC 3629: no overlong forms,
    // no surrogates, nothing above U+10FFFF) and returns its length, 0 if invalid.
    std::size_t utf8_sequence() const {
        const auto* u = reinterpret_cast<const unsigned char*>(p_);
        const std::size_t left = static_cast<std::size_t>(end_ - p_);
        auto cont = [&](std::size_t i) { return i < left && (u[i] & 0xC0) == 0x80; };
        const unsigned char c = u[0];
        if (c >= 0xC2 && c <= 0xDF) {
            return cont(1) ? 2 : 0;
        }
        if (c >= 0xE0 && c <= 0xEF) {
            if (!cont(1) || !cont(2)) {
                return 0;
            }
            if ((c == 0xE0 && u[1] < 0xA0) || (c == 0xED && u[1] > 0x9F)) {
                return 0;
            }
            return 3;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            if (!cont(1) || !cont(2) || !cont(3)) {
                return 0;
            }
            if ((c == 0xF0 && u[1] < 0x90) || (c == 0xF4 && u[1] > 0x8F)) {
                return 0;
            }
            return 4;
        }
        return 0;
    }

    bool read_string(std::string& s) {
        ++p_;  // opening quote
        for (;;) {
            // Copy the longest run of plain ASCII at once.
            const char* run = p_;
            p_ = skip_plain_string_bytes(p_, end_);
            s.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) {
                return fail("unterminated string");
            }
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                ++p_;
                if (!read_escape(s)) {
                    return false;
                }
            } else if (c < 0x20) {
                return fail("control character in a string");
            } else {
                const std::size_t n = utf8_sequence();
                if (n == 0) {
                    return fail("invalid UTF-8");
                }
                s.append(p_, n);
                p_ += n;
            }
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    bool read_number(Value& out) {
        const char* start = p_;
        const bool negative = p_ != end_ && *p_ == '-';
        if (negative) {
            ++p_;
        }
        if (p_ == end_ || !is_digit(*p_)) {
            return fail(negative ? "invalid number" : "unexpected character");
        }
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && is_digit(*p_)) {
                ++p_;
            }
        }
        bool integer = true;
        if (p_ != end_ && *p_ == '.') {
            integer = false;
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) {
                return fail("invalid number: digit expected after '.'");
            }
            while (p_ != end_ && is_digit(*p_)) {
                ++p_;
            }
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
                ++p_;
            }
            if (p_ == end_ || !is_digit(*p_)) {
                return fail("invalid number: digit expected in the exponent");
            }
            while (p_ != end_ && is_digit(*p_)) {
                ++p_;
            }
        }
        if (integer) {
            if (negative) {
                std::int64_t n = 0;
                auto [end, ec] = std::from_chars(start, p_, n);
                if (ec == std::errc() && end == p_ && n != 0) {
                    new (&out) Value(n);
                    return true;
                }
            } else {
                std::uint64_t n = 0;
                auto [end, ec] = std::from_chars(start, p_, n);
                if (ec == std::errc() && end == p_) {
                    new (&out) Value(n);
                    return true;
                }
            }
        }
        return read_float(start, out);
    }

    bool read_float(const char* start, Value& out) {
        double d = 0;
        auto [end, ec] = std::from_chars(start, p_, d);
        if (ec == std::errc() && end == p_) {
            new (&out) Value(d);
            return true;
        }
        if (ec != std::errc::result_out_of_range) {
            p_ = start;
            return fail("invalid number");
        }
        // from_chars reports overflow and underflow alike; strtod tells them
        // apart: infinity for overflow, a (signed) zero for underflow.
        const std::string literal(start, p_);
        const double v = std::strtod(literal.c_str(), nullptr);
        if (std::isinf(v)) {
            p_ = start;
            return fail("number out of range");
        }
        new (&out) Value(v);
        return true;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    const char* reason_ = nullptr;
    const std::size_t max_values_;
    std::size_t values_left_;
    bool too_many_values_ = false;
    Scratch& scratch_;
};

}  // namespace

result::Result<Value, ReadError> read_json(std::string_view text, std::size_t max_values) {
    ThreadScratch scratch;
    return Reader(text, max_values, scratch.get()).read_document();
}

}  // namespace data
