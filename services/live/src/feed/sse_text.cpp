#include "feed/sse_text.hpp"

#include "data/json.hpp"
#include "data/merge.hpp"

namespace live::feed {

std::string event_text(std::string_view name, const data::Value& data) {
    std::string text;
    text.reserve(32);
    text += "event: ";
    text += name;
    text += "\ndata: ";
    data::write_json(data, text);
    text += "\n\n";
    return text;
}

std::string sse_event(const client::Message& message) {
    if (const auto* initial = std::get_if<client::message::Initial>(&message)) {
        return event_text("initial", initial->state);
    }
    data::Value batched_update = data::Object{};
    for (const auto& update : std::get<client::message::Updates>(message).updates) {
        data::Object pair;
        pair.insert_or_assign(update.topic, update.document);  // the message stays untouched
        data::merge(batched_update, data::Value(std::move(pair)));
    }
    return event_text("update", batched_update);
}

}  // namespace live::feed
