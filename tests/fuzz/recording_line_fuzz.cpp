// Any bytes as an upstream frame for the recorder: the state it cuts out of a
// reply is the reply's "R" member exactly, and every frame, reply or not,
// becomes one line that the replay reader takes.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "data/json.hpp"
#include "fuzz_support.hpp"
#include "record/frame_lines.hpp"
#include "replay/recording.hpp"

namespace {

void check_one_line(const std::string& line) {
    fuzz::check(!line.empty() && line.back() == '\n', "a recording line does not end its line");
    fuzz::check(line.find_first_of("\r\n") == line.size() - 1,
                "a recording line holds a line break");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);

    auto document = data::read_json(frame);
    const data::Value* state = nullptr;
    if (document && document->is_object()) {
        state = document->as_object().find("R");
    }
    const auto cut = record::member_text(frame, "R");
    if (cut && document) {
        auto read = data::read_json(*cut);
        fuzz::check(read.has_value() && state != nullptr && *read == *state,
                    "the cut-out state is not the reply's R");
    }

    // As the first reply, then as a frame after it.
    record::FrameLines lines;
    const auto now = record::Clock::now();
    const record::Line first = lines.take(frame, state != nullptr, now);
    check_one_line(first.text);
    const record::Line second = lines.take(frame, state != nullptr, now);
    check_one_line(second.text);
    const std::string text = replay::format_header() + first.text + second.text;
    auto recording = replay::parse_recording(text);
    fuzz::check(recording.has_value(), "the lines do not read as a recording");
    if (first.kind == record::Line::Kind::state) {
        auto read_state = data::read_json(recording->state);
        fuzz::check(read_state.has_value() && *read_state == *state,
                    "the state line is not the reply's R");
        fuzz::check(second.kind != record::Line::Kind::frame ||
                        (recording->frames.size() == 1 &&
                         data::read_json(recording->frames[0].text).has_value()),
                    "a JSON frame did not stay JSON");
    }
    return 0;
}
