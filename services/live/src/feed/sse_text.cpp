/*
 * Writes the text of server-sent events, with event_text as the one place that lays out an event.
 * The data line comes last and ends in two newlines, a layout that select_event in published.cpp
 * relies on when it cuts the JSON back out.
 */
#include "feed/sse_text.hpp"

#include "data/json.hpp"
#include "data/merge.hpp"

namespace live::feed {

std::string event_text(std::string_view name, const data::Value& data, std::string_view id) {
    std::string text;
    // Room for all but the JSON: with the name "initial" the fixed parts take 4 + 1 + 7 + 7 + 7 +
    // 2 = 28 bytes besides the id.
    text.reserve(32 + id.size());
    if (!id.empty()) {
        text += "id: ";
        text += id;
        text += '\n';
    }
    text += "event: ";
    text += name;
    text += "\ndata: ";
    data::write_json(data, text);
    text += "\n\n";
    return text;
}

data::Value batched_updates(const client::message::Updates& updates) {
    data::Value batched = data::Object{};
    for (const auto& update : updates.updates) {
        data::Object pair;
        pair.insert_or_assign(update.topic, update.document);  // the message stays untouched
        // Merged, not assigned, so a second update of a topic adds to the first: {"x":1} and then
        // {"y":2} leave both members under it.
        data::merge(batched, data::Value(std::move(pair)));
    }
    return batched;
}

std::string sse_event(const client::Message& message) {
    if (const auto* initial = std::get_if<client::message::Initial>(&message)) {
        return event_text("initial", initial->state);
    }
    return event_text("update", batched_updates(std::get<client::message::Updates>(message)));
}

std::string retry_text(unsigned milliseconds) {
    return "retry: " + std::to_string(milliseconds) + "\n\n";
}

}  // namespace live::feed
