/*
 * Generates a session and puts each frame's index into it as an extra first update, and reads that
 * index back out of an event's text. The writer and the reader spell the keys differently because
 * the relay converts them in between.
 */
#include "sequenced_session.hpp"

#include <charconv>
#include <stdexcept>
#include <string>

namespace soak {

namespace {

constexpr std::string_view frame_start = R"({"M":[)";
constexpr std::string_view mark_key = R"("soakSequence":{"frame":)";

}  // namespace

replay::Recording sequenced_session(const replay::GenerateOptions& options) {
    replay::Recording recording = replay::generate_session(options);
    for (std::size_t i = 0; i < recording.frames.size(); ++i) {
        std::string& text = recording.frames[i].text;
        if (!text.starts_with(frame_start)) {
            throw std::runtime_error("a generated frame without updates");
        }
        // Goes in front of the frame's own updates, hence the trailing comma: frame 4 gets an
        // update holding {"Frame":4} and then its first original one.
        text.insert(frame_start.size(),
                    R"({"H":"Streaming","M":"feed","A":["SoakSequence",{"Frame":)" +
                        std::to_string(i) + R"(},"2024-05-26T13:00:00.000Z"]},)");
    }
    return recording;
}

std::optional<std::size_t> read_mark(std::string_view data) {
    const std::size_t at = data.find(mark_key);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const char* first = data.data() + at + mark_key.size();
    std::size_t mark = 0;
    // Parsing stops at the first character that is not a digit, so "17}" gives 17; no digits or an
    // overflow give nothing.
    auto [end, ec] = std::from_chars(first, data.data() + data.size(), mark);
    if (ec != std::errc{} || end == first) {
        return std::nullopt;
    }
    return mark;
}

}  // namespace soak
