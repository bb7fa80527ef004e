#include "client/message.hpp"

#include "data/json.hpp"
#include "data/transformer.hpp"
#include "log/log.hpp"
#include "log/rate_limit.hpp"
#include "text/quote.hpp"

namespace client::message {

namespace {

constexpr std::string_view target = "client::message";

// One element of "M": the topic at /A/0 (a string) and its document at /A/1
// (any value, null included); anything else is skipped.
void take_update(data::Value& element, std::vector<Update>& updates) {
    const data::Value* topic = data::find_pointer(element, "/A/0");
    if (topic == nullptr || !topic->is_string()) {
        return;
    }
    // The frame is released after parsing, so the document is moved out of it.
    data::Value* document = data::find_pointer(element, "/A/1");
    if (document == nullptr) {
        return;
    }
    Update update{data::to_camel_case(topic->as_string()), std::move(*document)};
    data::transform(update.document);
    updates.push_back(std::move(update));
}

}  // namespace

std::optional<Message> parse(const std::string& data, std::size_t max_values) {
    // The frame is shown in printable ASCII only, every other byte escaped.
    LIVE_LOG_TRACE(target, "parsing message",
                   logging::raw("data", text::quoted(data, text::Escape::non_ascii)));

    auto frame = data::read_json(data, max_values);
    if (!frame) {
        if (frame.error().kind == data::ReadError::Kind::too_many_values) {
            LIVE_LOG_LIMITED(logging::Level::warn, target, "message dropped: too many values",
                             logging::integer("limit", static_cast<std::int64_t>(max_values)),
                             logging::integer("bytes", static_cast<std::int64_t>(data.size())));
        }
        return std::nullopt;
    }
    data::Object* members = frame->if_object();
    if (members == nullptr) {
        return std::nullopt;
    }
    if (data::Value* state = members->find("R")) {
        Initial initial{std::move(*state)};
        data::transform(initial.state);
        return Message(std::move(initial));
    }
    data::Value* published = members->find("M");
    if (published == nullptr || !published->is_array() || published->as_array().empty()) {
        return std::nullopt;
    }
    Updates updates;
    updates.updates.reserve(published->as_array().size());
    for (data::Value& element : published->as_array()) {
        take_update(element, updates.updates);
    }
    return Message(std::move(updates));
}

}  // namespace client::message
