#include "corpus.hpp"

#include <chrono>
#include <stdexcept>
#include <variant>

#include "data/json.hpp"
#include "replay/generate.hpp"

namespace bench_data {

namespace {

constexpr std::uint64_t seed = 7;
constexpr std::chrono::seconds session_length{180};
constexpr std::size_t state_target_bytes = 500 * 1024;

data::Value parse_or_throw(std::string_view text) {
    auto value = data::read_json(text);
    if (!value) {
        throw std::runtime_error("the generator produced invalid JSON");
    }
    return std::move(*value);
}

// The race-control messages of the session: those of the generator's initial
// state followed by those published during the session.
data::Array recorded_race_control_messages(const data::Value& state,
                                           const std::vector<replay::Frame>& frames) {
    data::Array found;
    if (const data::Value* initial = data::find_pointer(state, "/RaceControlMessages/Messages")) {
        found = initial->as_array();
    }
    for (const replay::Frame& frame : frames) {
        const data::Value parsed = parse_or_throw(frame.text);
        for (const data::Value& element : data::find_pointer(parsed, "/M")->as_array()) {
            const data::Value* topic = data::find_pointer(element, "/A/0");
            const data::Value* messages = data::find_pointer(element, "/A/1/Messages");
            if (topic == nullptr || !topic->is_string() ||
                topic->as_string() != "RaceControlMessages" || messages == nullptr) {
                continue;
            }
            // An update sends the new messages as an array or, as the feed
            // does for a list it extends, as an object keyed by their index.
            if (messages->is_array()) {
                for (const data::Value& message : messages->as_array()) {
                    found.push_back(message);
                }
            } else if (messages->is_object()) {
                for (const data::Member& member : messages->as_object()) {
                    found.push_back(member.value);
                }
            }
        }
    }
    return found;
}

// The generator's initial state is about 300 KB, most of it the two long
// base64 values. A long race collects many more race-control messages than the
// generator's 40, so the list is extended with the session's own messages,
// over and over, until the state text reaches the target size.
std::string scaled_state_text(const replay::Recording& recording, std::size_t& message_count) {
    data::Value state = parse_or_throw(recording.state);
    // The pool is a separate copy, because the loop below appends to the list inside state while
    // it reads from the pool.
    const data::Array pool = recorded_race_control_messages(state, recording.frames);
    data::Value* list = data::find_pointer(state, "/RaceControlMessages/Messages");
    // An empty pool has to be refused here, since the loop computes i % pool.size().
    if (list == nullptr || !list->is_array() || pool.empty()) {
        throw std::runtime_error("the generated state has no race-control messages");
    }
    // The full text is measured once; after that each message adds its own length plus one byte
    // for the comma. From 300,000 bytes, messages of 150 bytes add 151 each, so 1,404 of them
    // reach the target of 512,000.
    std::size_t size = data::to_json(state).size();
    for (std::size_t i = 0; size < state_target_bytes; ++i) {
        const data::Value& message = pool[i % pool.size()];
        size += data::to_json(message).size() + 1;
        list->as_array().push_back(message);
    }
    message_count = list->as_array().size();
    return data::to_json(state);
}

Corpus build() {
    replay::GenerateOptions options;
    options.seed = seed;
    options.duration = session_length;
    const replay::Recording recording = replay::generate_session(options);

    Corpus c;
    for (const replay::Frame& frame : recording.frames) {
        c.frames.push_back(frame.text);
        c.frame_bytes += frame.text.size();
    }

    // The call also fills in race_control_messages, through its reference parameter.
    c.initial_frame =
        "{\"R\":" + scaled_state_text(recording, c.race_control_messages) + ",\"I\":\"1\"}";
    std::optional<client::Message> initial = client::message::parse(c.initial_frame);
    if (!initial || !std::holds_alternative<client::message::Initial>(*initial)) {
        throw std::runtime_error("the subscription reply did not parse");
    }
    c.state = std::move(std::get<client::message::Initial>(*initial).state);
    // Measured on the parsed state, whose keys are converted, so it need not equal the length of
    // the state text inside initial_frame.
    c.state_text_bytes = data::to_json(c.state).size();

    for (const std::string& frame : c.frames) {
        std::optional<client::Message> message = client::message::parse(frame);
        if (!message || !std::holds_alternative<client::message::Updates>(*message)) {
            throw std::runtime_error("a frame of the session did not parse");
        }
        for (const client::message::Update& update :
             std::get<client::message::Updates>(*message).updates) {
            ++c.update_count;
            // Only the document is counted, without its topic.
            c.update_bytes += data::to_json(update.document).size();
        }
        // The move comes after the loop, which still reads the updates inside message.
        c.messages.push_back(std::move(*message));
    }
    return c;
}

}  // namespace

const Corpus& corpus() {
    // A local static is initialised once, even with concurrent callers. If build throws, the next
    // call tries again.
    static const Corpus built = build();
    return built;
}

}  // namespace bench_data
