/*
 * Computes the state document that a recording leads to. It starts from the recorded state,
 * transformed, and applies the frames in order: an initial message replaces the state and updates
 * are merged into it. Frames that do not parse are skipped.
 */
#include "test_support/played_state.hpp"

#include <utility>
#include <variant>

#include "client/message.hpp"
#include "data/json.hpp"
#include "data/merge.hpp"
#include "data/transformer.hpp"

namespace live::test {

data::Value played_state(const replay::Recording& recording) {
    data::Value state = *data::read_json(recording.state);
    data::transform(state);
    for (const replay::Frame& frame : recording.frames) {
        auto message = client::message::parse(frame.text);
        if (!message) {
            continue;
        }
        if (auto* initial = std::get_if<client::message::Initial>(&*message)) {
            state = std::move(initial->state);
            continue;
        }
        for (auto& update : std::get<client::message::Updates>(*message).updates) {
            // The update is wrapped under its topic to merge from the root: topic "A" with {"x":1}
            // is merged as {"A":{"x":1}}.
            data::Object wrapper;
            wrapper.insert_or_assign(update.topic, std::move(update.document));
            data::merge(state, data::Value(std::move(wrapper)));
        }
    }
    return state;
}

}  // namespace live::test
