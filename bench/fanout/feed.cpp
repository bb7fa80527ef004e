/*
 * Turns a recording into what a simulated upstream sends: an initial state reply and an endless
 * series of frames, each carrying its sequence number. The constructor pads the state if asked and
 * keeps the usable frames with their end cut off, so that stamped_frame() can append one more
 * message holding the stamp. reply_after() replays those same stamped frames onto the state, which
 * gives the reply for a connection made later on. find_stamp() reads the number back from data
 * whose keys are in camel case.
 */
#include "feed.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "data/json.hpp"
#include "data/merge.hpp"
#include "data/transformer.hpp"

namespace fanout {

namespace {

// The constructor matches frames against both parts, and stamped_frame() puts the end back after
// the stamp.
constexpr std::string_view frame_start = R"({"M":[)";
constexpr std::string_view frame_end = "]}";

// Race control messages in the upstream's form, different enough from one
// another that the padding compresses like the rest of the state.
data::Value race_control_message(std::size_t i) {
    // The fields cycle with different periods. For i = 25 the message is "YELLOW FLAG FOR CAR 77
    // IN TURN 9 ON LAP 2 - UNDER INVESTIGATION", with category "Other" and sector 6. The tens
    // added in the time keep its parts at two digits.
    static constexpr const char* categories[] = {"Flag", "Other", "CarEvent", "Drs"};
    static constexpr const char* flags[] = {"YELLOW", "GREEN", "CLEAR", "BLUE", "DOUBLE YELLOW"};
    const std::string number = std::to_string(1 + (i * 7) % 99);
    const std::string lap = std::to_string(1 + i / 20);
    data::Object message{
        {"Utc", data::Value("2024-05-26T" + std::to_string(10 + i / 3600 % 10) + ":" +
                            std::to_string(10 + i / 60 % 50) + ":" + std::to_string(10 + i % 50) +
                            ".000Z")},
        {"Lap", data::Value(static_cast<std::uint64_t>(1 + i / 20))},
        {"Category", data::Value(categories[i % 4])},
        {"Flag", data::Value(flags[i % 5])},
        {"Scope", data::Value(i % 3 == 0 ? "Sector" : "Track")},
        {"Sector", data::Value(static_cast<std::uint64_t>(1 + i % 20))},
        {"RacingNumber", data::Value(number)},
        {"Message", data::Value(std::string(flags[i % 5]) + " FLAG FOR CAR " + number +
                                " IN TURN " + std::to_string(1 + i % 17) + " ON LAP " + lap +
                                (i % 2 == 0 ? " - NOTED" : " - UNDER INVESTIGATION"))},
    };
    return data::Value(std::move(message));
}

// Appends messages to RaceControlMessages.Messages until the estimated size reaches target.
// Messages already there are kept, but a topic or list of the wrong type is replaced by an empty
// one.
std::string padded_state(const std::string& state, std::size_t target) {
    auto document = data::read_json(state);
    data::Object* topics = document ? document->if_object() : nullptr;
    if (topics == nullptr) {
        throw std::runtime_error("the recording's state is not a JSON object");
    }
    data::Value* control = topics->find("RaceControlMessages");
    if (control == nullptr || !control->is_object()) {
        topics->insert_or_assign("RaceControlMessages", data::Value(data::Object{}));
        // Looked up again, because the old pointer is null or led to the value just replaced.
        control = topics->find("RaceControlMessages");
    }
    data::Value* messages = control->as_object().find("Messages");
    if (messages == nullptr || !messages->is_array()) {
        control->as_object().insert_or_assign("Messages", data::Value(data::Array{}));
        messages = control->as_object().find("Messages");
    }
    std::size_t size = state.size();
    for (std::size_t i = 0; size < target; ++i) {
        data::Value message = race_control_message(i);
        // The extra 1 is the comma between array elements.
        size += data::to_json(message).size() + 1;
        messages->as_array().push_back(std::move(message));
    }
    return data::to_json(*document);
}

}  // namespace

Feed::Feed(const replay::Recording& recording, std::size_t state_bytes) {
    std::string state = recording.state;
    // The state is only ever enlarged; a target below its size, such as 0, leaves it as recorded.
    if (state_bytes > state.size()) {
        state = padded_state(state, state_bytes);
    }
    state_size_ = state.size();
    // Built before the state is moved into state_ on the next line.
    reply_ = R"({"R":)" + state + R"(,"I":"1"})";
    state_ = std::move(state);
    for (const replay::Frame& frame : recording.frames) {
        const std::string& text = frame.text;
        // Strictly longer than both parts together, so {"M":[]} is left out: the comma that
        // stamped_frame() adds needs a message before it.
        if (text.size() > frame_start.size() + frame_end.size() &&
            text.compare(0, frame_start.size(), frame_start) == 0 &&
            text.compare(text.size() - frame_end.size(), frame_end.size(), frame_end) == 0) {
            frames_.push_back(text.substr(0, text.size() - frame_end.size()));
        }
    }
    if (frames_.empty()) {
        throw std::runtime_error("the recording has no frame of the form {\"M\":[...]}");
    }
}

// Frames repeat in a cycle while the stamp goes on rising: with 3 frames, seq 7 uses frame 1. A
// kept {"M":[x becomes {"M":[x,{...}]}, so the stamp is the last message of its frame.
std::string Feed::stamped_frame(std::uint64_t seq) const {
    const std::string& frame = frames_[seq % frames_.size()];
    std::string out;
    out.reserve(frame.size() + 96);
    out += frame;
    out += R"(,{"H":"Streaming","M":"feed","A":["ExtrapolatedClock",{"Seq":)";
    out += std::to_string(seq);
    out += R"(},"2024-05-26T13:00:00.000Z"]})";
    out += frame_end;
    return out;
}

// Applies frames 0 to played - 1, so the state returned is the one just before frame number
// played. Each call starts again from the recorded state and parses every frame, so its cost grows
// with played.
std::string Feed::reply_after(std::uint64_t played) const {
    if (played == 0) {
        return reply_;
    }
    auto document = data::read_json(state_);
    data::Object* state = document ? document->if_object() : nullptr;
    if (state == nullptr) {
        throw std::runtime_error("the recording's state is not a JSON object");
    }
    data::Object& topics = *state;
    for (std::uint64_t seq = 0; seq < played; ++seq) {
        auto frame = data::read_json(stamped_frame(seq));
        const data::Value* messages = frame ? frame->as_object().find("M") : nullptr;
        if (messages == nullptr || !messages->is_array()) {
            throw std::runtime_error("frame " + std::to_string(seq) +
                                     " is not of the form {\"M\":[...]}");
        }
        for (const data::Value& message : messages->as_array()) {
            const data::Object* fields = message.if_object();
            const data::Value* arguments = fields != nullptr ? fields->find("A") : nullptr;
            const data::Array* pair = arguments != nullptr ? arguments->if_array() : nullptr;
            if (pair == nullptr || pair->size() < 2 || !(*pair)[0].is_string()) {
                continue;  // not a topic's update: the relay skips it too
            }
            const std::string& topic = (*pair)[0].as_string();
            data::Value* current = topics.find(topic);
            // A topic that the state lacks starts as a default value, and the merge below fills
            // it.
            if (current == nullptr) {
                current = &topics.insert_or_assign(topic, data::Value());
            }
            data::merge(*current, data::Value((*pair)[1]));
        }
    }
    return R"({"R":)" + data::to_json(*document) + R"(,"I":"1"})";
}

// Gives the names in camel case, sorted, or an empty list when the state is not an object. Two
// keys may convert to the same name, and std::unique needs the sort to find them.
std::vector<std::string> Feed::topics() const {
    std::vector<std::string> names;
    if (auto document = data::read_json(state_); document && document->is_object()) {
        for (const data::Member& member : document->as_object()) {
            names.push_back(data::to_camel_case(member.key));
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Searches the text without parsing it, so the keys must be written without spaces.
// {"extrapolatedClock":{"seq":42}} gives 42.
std::optional<std::uint64_t> find_stamp(std::string_view data) {
    constexpr std::string_view topic = R"("extrapolatedClock":{)";
    constexpr std::string_view key = R"("seq":)";
    const std::size_t at = data.find(topic);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    // Stopping at the first closing brace keeps a "seq" of some later object from being taken for
    // the stamp. Without a brace the search runs to the end.
    const std::size_t end = data.find('}', at);
    const std::size_t found = data.substr(0, end).find(key, at + topic.size());
    if (found == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view digits = data.substr(found + key.size());
    std::uint64_t seq = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
    // Fails when no digit follows the key or the number does not fit 64 bits; text after the
    // digits is ignored.
    if (ec != std::errc()) {
        return std::nullopt;
    }
    return seq;
}

}  // namespace fanout
