/*
 * Turns each text frame into one line of a recording. FrameLines::take chooses the kind of line
 * from three things: whether the first reply has been seen, whether this frame is a reply, and
 * whether it holds a line break. For the first reply it cuts out the text of "R" with member_text,
 * a scanner that moves a position through the text without decoding it, and falls back to the JSON
 * reader when that fails. The only state kept between calls is start_, set once, so frames must be
 * passed in the order they arrived.
 */
#include "record/frame_lines.hpp"

#include <algorithm>

#include "data/json.hpp"
#include "replay/recording.hpp"
#include "text/quote.hpp"

namespace record {

namespace {

// Just the four blanks that JSON allows between tokens; isspace would accept others, such as a
// vertical tab.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Returns text.size() when nothing but blanks is left, so callers check the position before
// reading a character there.
std::size_t skip_blanks(std::string_view text, std::size_t at) {
    while (at < text.size() && is_blank(text[at])) {
        ++at;
    }
    return at;
}

// The position after the string that starts at `at` (a quote); npos when it
// does not end.
std::size_t skip_string(std::string_view text, std::size_t at) {
    // The first step passes the opening quote. A backslash skips the character after it, so an
    // escaped quote does not end the string: for "a\"b" starting at 0 the result is 6.
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\') {
            ++at;
        } else if (text[at] == '"') {
            return at + 1;
        }
    }
    return std::string_view::npos;
}

// The position after the value that starts at `at`; npos when it does not end.
std::size_t skip_value(std::string_view text, std::size_t at) {
    if (at >= text.size()) {
        return std::string_view::npos;
    }
    if (text[at] == '"') {
        return skip_string(text, at);
    }
    if (text[at] == '{' || text[at] == '[') {
        // One depth counts braces and brackets together, without checking that the kinds match;
        // this finds where a value ends and does not validate it. For {"a":[1]} the depth goes 1,
        // 2, 1, 0 and the result is 9.
        std::size_t depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            // Strings are skipped whole, so a brace inside one does not change the depth.
            if (c == '"') {
                at = skip_string(text, at);
                if (at == std::string_view::npos) {
                    return at;
                }
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return at + 1;
            }
            ++at;
        }
        return std::string_view::npos;
    }
    // A number, true, false or null has no closing mark: it runs up to the next separator or the
    // end of the text.
    const std::size_t end = text.find_first_of(",}] \t\r\n", at);
    return end == std::string_view::npos ? text.size() : end;
}

bool holds_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Replaces one character by one, so the length stays the same and \r\n becomes two blanks.
std::string blanks_for_line_breaks(std::string_view text) {
    std::string out(text);
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return out;
}

// The state of a reply in compact form, from the reader's value: for the rare
// reply whose "R" cannot be cut out as it stands.
std::string state_from_value(std::string_view frame) {
    auto document = data::read_json(frame);
    if (document) {
        if (const data::Object* members = document->if_object()) {
            if (const data::Value* state = members->find("R")) {
                return data::to_json(*state);
            }
        }
    }
    // Reached when the frame cannot be read or has no "R"; the caller still gets an object to put
    // on the state line.
    return "{}";
}

}  // namespace

// Walks the top-level members only; nested values are skipped whole. For {"a":1,"R": {"x":2} } and
// the name R it gives {"x":2}. The result is a view into object, so it is valid only while that
// text lives.
std::optional<std::string_view> member_text(std::string_view object, std::string_view name) {
    std::size_t at = skip_blanks(object, 0);
    if (at >= object.size() || object[at] != '{') {
        return std::nullopt;
    }
    at = skip_blanks(object, at + 1);
    if (at < object.size() && object[at] == '}') {
        return std::nullopt;
    }
    std::optional<std::string_view> found;
    while (at < object.size()) {
        if (object[at] != '"') {
            return std::nullopt;
        }
        const std::size_t key_end = skip_string(object, at);
        if (key_end == std::string_view::npos) {
            return std::nullopt;
        }
        // key_end is one past the closing quote, so both quotes come off the length: for "R" at 1,
        // key_end is 4 and the length is 1.
        const std::string_view key = object.substr(at + 1, key_end - at - 2);
        if (key.find('\\') != std::string_view::npos) {
            return std::nullopt;  // an escaped name may spell the one sought
        }
        at = skip_blanks(object, key_end);
        if (at >= object.size() || object[at] != ':') {
            return std::nullopt;
        }
        at = skip_blanks(object, at + 1);
        const std::size_t value_end = skip_value(object, at);
        if (value_end == std::string_view::npos) {
            return std::nullopt;
        }
        // The scan goes on after a match, since only the rest of the object can show whether the
        // name comes again.
        if (key == name) {
            if (found) {
                return std::nullopt;
            }
            found = object.substr(at, value_end - at);
        }
        at = skip_blanks(object, value_end);
        if (at < object.size() && object[at] == ',') {
            // After a comma another name must follow: in {"a":1,} the closing brace fails the
            // quote check at the top of the loop.
            at = skip_blanks(object, at + 1);
            continue;
        }
        if (at < object.size() && object[at] == '}') {
            return found;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

Line FrameLines::take(std::string_view frame, bool reply, Clock::time_point at) {
    // Once start_ is set, a later reply falls through and is handled like any other frame.
    if (!start_ && reply) {
        start_ = at;
        const std::optional<std::string_view> state = member_text(frame, "R");
        return Line{Line::Kind::state,
                    replay::format_state_line(state ? blanks_for_line_breaks(*state)
                                                    : state_from_value(frame))};
    }
    // The frame is parsed only when it holds a line break, so the usual frame costs one search.
    if (holds_line_break(frame) && !data::read_json(frame)) {
        return Line{Line::Kind::comment,
                    replay::format_comment_line("a frame with a line break, not JSON: " +
                                                text::quoted(frame))};
    }
    std::string text = blanks_for_line_breaks(frame);
    // start_ stays unset here, so the first reply still marks time zero.
    if (!start_) {
        return Line{Line::Kind::comment,
                    replay::format_comment_line("before the subscription reply: " + text)};
    }
    // The cast drops the fraction: a frame 1250.7 ms after the reply gets the offset 1250.
    const auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(at - *start_);
    return Line{Line::Kind::frame,
                replay::format_frame_line(replay::Frame{offset, std::move(text)})};
}

}  // namespace record
