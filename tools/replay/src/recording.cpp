/*
 * Turns a recording's text into a Recording and back, line by line. Parsing walks the text once,
 * takes at most one state line ahead of the frames, then frames whose offsets never go down; the
 * first bad line ends it with an error that carries its number. The format functions write lines
 * that the parser reads back, so a change to the separator or the line order has to be made on
 * both sides.
 */
#include "replay/recording.hpp"

#include <charconv>

namespace replay {

result::Result<Recording, std::string> parse_recording(std::string_view text) {
    Recording recording;
    bool have_state = false;
    std::size_t line_number = 0;
    // Holds line_number by reference, so the message names the line being read when it is called;
    // blank and comment lines count too.
    auto fail = [&](std::string_view reason) {
        return result::fail("line " + std::to_string(line_number) + ": " + std::string(reason));
    };
    while (!text.empty()) {
        ++line_number;
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::size_t space = line.find(' ');
        if (space == std::string_view::npos) {
            return fail("expected '<offset-ms> <frame>' or 'state <json>'");
        }
        std::string_view head = line.substr(0, space);
        // Only the first space splits: '1500 {"a": 1}' gives offset 1500 and the text '{"a": 1}'.
        std::string_view rest = line.substr(space + 1);
        if (head == "state") {
            // A flag rather than a test for an empty state, since 'state ' with nothing after it
            // is accepted too.
            if (have_state || !recording.frames.empty()) {
                return fail("the state line comes once, before the frames");
            }
            recording.state = std::string(rest);
            have_state = true;
            continue;
        }
        long long ms = 0;
        auto [ptr, ec] = std::from_chars(head.data(), head.data() + head.size(), ms);
        // '12x' stops at the x and is refused; a number too large for long long sets ec.
        if (ec != std::errc() || ptr != head.data() + head.size() || ms < 0) {
            return fail("the offset is not a number of milliseconds");
        }
        std::chrono::milliseconds offset(ms);
        if (!recording.frames.empty() && offset < recording.frames.back().offset) {
            return fail("offsets must not decrease");
        }
        recording.frames.push_back(Frame{offset, std::string(rest)});
    }
    return recording;
}

std::string format_header() {
    return "# replay recording: 'state <json>', then '<offset-ms> <frame>' lines\n";
}

namespace {

// One line of a recording: what says what it is, the text, the newline.
std::string line(std::string_view lead, std::string_view text) {
    // Nothing is escaped: a newline inside text would be read back as the start of another line.
    std::string out;
    out.reserve(lead.size() + text.size() + 1);
    out += lead;
    out += text;
    out += '\n';
    return out;
}

}  // namespace

std::string format_state_line(std::string_view state) {
    return line("state ", state);
}

std::string format_frame_line(const Frame& frame) {
    return line(std::to_string(frame.offset.count()) + ' ', frame.text);
}

std::string format_comment_line(std::string_view comment) {
    return line("# ", comment);
}

std::string format_recording(const Recording& recording) {
    std::string out = format_header();
    out += format_state_line(recording.state);
    for (const Frame& frame : recording.frames) {
        out += format_frame_line(frame);
    }
    return out;
}

}  // namespace replay
