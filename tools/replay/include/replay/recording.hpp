// A recorded upstream session: the initial state and the frames with their
// time offsets. Text form (see README.md):
//
//   # comment
//   state {"Heartbeat":{...},...}
//   0 {"M":[{"H":"Streaming","M":"feed","A":["Heartbeat",{...},"..."]}]}
//   48 {"M":[...]}
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.hpp"

namespace replay {

struct Frame {
    std::chrono::milliseconds offset{0};  // since the start of play
    std::string text;                     // one WebSocket text frame
};

struct Recording {
    std::string state = "{}";   // JSON text of the reply's "R" member
    std::vector<Frame> frames;  // offsets never decrease
};

// Reads the text form; fails for a malformed line, with the reason
// ("line 3: offsets must not decrease").
[[nodiscard]] result::Result<Recording, std::string> parse_recording(std::string_view text);
[[nodiscard]] std::string format_recording(const Recording& recording);

// The pieces of the text form, each with its newline, for a writer that
// appends a recording as it goes: the header comment, the state line, one
// frame line, and a comment line. The texts must not hold a line break.
[[nodiscard]] std::string format_header();
[[nodiscard]] std::string format_state_line(std::string_view state);
[[nodiscard]] std::string format_frame_line(const Frame& frame);
[[nodiscard]] std::string format_comment_line(std::string_view comment);

}  // namespace replay
