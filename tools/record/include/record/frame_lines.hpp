// The lines of a recording, made from the upstream's text frames as they
// arrive.
//
// The first reply to the subscription (a frame that the client reads as the
// whole state) gives the state line: its "R" member, byte for byte. Every
// frame after it is a frame line, unchanged, at its offset in milliseconds
// since that reply, so that the replay upstream, which sends its state line
// as the reply, plays the frames at the times they came. A later reply (after
// a reconnect) is such a frame too: the client reads it as a new state
// again. Frames that came before the first reply were sent before the state
// they would apply to, so they are kept as comments.
//
// A line break inside a frame would end its line early. In JSON text a line
// break can only be blank space between tokens (strings hold their line
// breaks escaped), so a JSON frame keeps its meaning with blanks in their
// place; a frame that is not JSON and holds one is kept as a comment, in its
// quoted form.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace record {

using Clock = std::chrono::steady_clock;

struct Line {
    enum class Kind : std::uint8_t { state, frame, comment };
    Kind kind;
    std::string text;  // the whole line with its newline
};

class FrameLines {
  public:
    // The line for one text frame that arrived at `at`; `reply` tells that the
    // client read it as the whole state.
    [[nodiscard]] Line take(std::string_view frame, bool reply, Clock::time_point at);

    // The state line has been made.
    [[nodiscard]] bool started() const noexcept { return start_.has_value(); }

  private:
    std::optional<Clock::time_point> start_;
};

// The text of the value of a member of the JSON object `object`, as it stands
// there; nothing when the text is not an object, or the name is missing,
// written with escapes, or there more than once.
[[nodiscard]] std::optional<std::string_view> member_text(std::string_view object,
                                                          std::string_view name);

}  // namespace record
