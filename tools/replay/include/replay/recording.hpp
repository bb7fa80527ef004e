// A recorded upstream session: the initial state and the frames with their
// time offsets. Text form (see README.md):
//
//   # comment
//   state {"Heartbeat":{...},...}
//   0 {"M":[{"H":"Streaming","M":"feed","A":["Heartbeat",{...},"..."]}]}
//   48 {"M":[...]}
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace replay {

struct Frame {
    std::chrono::milliseconds offset{0};  // since the start of play
    std::string text;                     // one WebSocket text frame
};

struct Recording {
    std::string state = "{}";   // JSON text of the reply's "R" member
    std::vector<Frame> frames;  // offsets never decrease
};

// Reads the text form; nothing (and a reason in error) for a malformed line.
[[nodiscard]] std::optional<Recording> parse_recording(std::string_view text,
                                                       std::string* error = nullptr);
[[nodiscard]] std::string format_recording(const Recording& recording);

}  // namespace replay
