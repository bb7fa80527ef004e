/*
 * Builds the server-sent event text a recording should produce, and takes received stream text
 * apart so the two can be compared. On the expected side, recorded messages become event strings
 * without an id line. On the received side, pieces are decoded in arrival order, split at blank
 * lines and parsed into events, which a view folds into one state. The comparison helpers return
 * an empty string when they find nothing wrong and a description otherwise, while malformed input
 * throws.
 */
#include "sse_text.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <variant>

#include "client/message.hpp"
#include "data/json.hpp"
#include "data/merge.hpp"

namespace live::e2e {

namespace {

std::string event_of(const client::Message& message) {
    if (const auto* initial = std::get_if<client::message::Initial>(&message)) {
        return event_text("initial", initial->state);
    }
    data::Value batch = data::Object{};
    // Each update is merged as an object of its own: two updates of one topic put into a single
    // object would leave only the second.
    for (const auto& update : std::get<client::message::Updates>(message).updates) {
        data::Object one;
        one.insert_or_assign(update.topic, update.document);
        data::merge(batch, data::Value(std::move(one)));
    }
    return event_text("update", batch);
}

}  // namespace

std::string event_text(std::string_view name, const data::Value& data) {
    return "event: " + std::string(name) + "\ndata: " + data::to_json(data) + "\n\n";
}

// Returns the state's event first, then those of at most `frames` frames, so a limit of 5 gives up
// to 6 events.
std::vector<std::string> connection_events(const replay::Recording& recording, std::size_t frames) {
    std::vector<std::string> events;
    // The upstream's reply to the subscription, as the replay sends it.
    auto reply = client::message::parse("{\"R\":" + recording.state + ",\"I\":\"1\"}");
    if (!reply) {
        throw std::runtime_error("the recording's state is not a reply");
    }
    events.push_back(event_of(*reply));
    for (std::size_t i = 0; i < recording.frames.size() && i < frames; ++i) {
        // A frame that does not parse yields no event but still counts towards `frames`.
        if (auto message = client::message::parse(recording.frames[i].text)) {
            events.push_back(event_of(*message));
        }
    }
    return events;
}

// Each item keeps its closing blank line, so "a\n\nb" gives the item "a\n\n" and leaves "b" in
// `rest` for the caller to complete.
std::vector<std::string> split_items(std::string_view text, std::string* rest) {
    std::vector<std::string> items;
    for (std::size_t end = text.find("\n\n"); end != std::string_view::npos;
         end = text.find("\n\n")) {
        items.emplace_back(text.substr(0, end + 2));
        text.remove_prefix(end + 2);
    }
    if (rest != nullptr) {
        rest->assign(text);
    }
    return items;
}

// Keep-alives and retry fields come back with an empty name, which is how callers tell them from
// events.
Event parse_item(std::string_view item) {
    if (item == keep_alive_item) {
        return {};
    }
    constexpr std::string_view retry_field = "retry: ";
    if (item.starts_with(retry_field) && item.ends_with("\n\n")) {
        Event retry;
        retry.retry =
            static_cast<unsigned>(std::stoul(std::string(item.substr(retry_field.size()))));
        return retry;
    }
    std::string id;
    constexpr std::string_view id_field = "id: ";
    if (item.starts_with(id_field)) {
        const std::size_t end = item.find('\n');
        id = item.substr(id_field.size(), end - id_field.size());
        item.remove_prefix(end + 1);
    }
    constexpr std::string_view event_field = "event: ";
    constexpr std::string_view data_field = "\ndata: ";
    const std::size_t data_at = item.find(data_field);
    // The order of these tests matters: once the data field is known to be present, the item has
    // at least two characters and `size() - 2` cannot wrap.
    if (item.substr(0, event_field.size()) != event_field || data_at == std::string_view::npos ||
        item.substr(item.size() - 2) != "\n\n") {
        throw std::runtime_error("not an event: " + std::string(item.substr(0, 80)));
    }
    Event event;
    event.name = item.substr(event_field.size(), data_at - event_field.size());
    const std::size_t from = data_at + data_field.size();
    event.data = item.substr(from, item.size() - 2 - from);
    event.id = std::move(id);
    return event;
}

std::string decode_gzip_piece(test::GzipDecoder& decoder, std::string_view piece) {
    std::optional<std::string> text = decoder.decode(piece);
    if (!text) {
        throw std::runtime_error("gzip: " + decoder.error());
    }
    return std::move(*text);
}

std::vector<std::string> decode_pieces(const std::vector<std::string>& pieces, bool gzip) {
    if (!gzip) {
        return pieces;
    }
    // One decoder serves all pieces, since a gzip stream's later chunks depend on the state left
    // by earlier ones.
    test::GzipDecoder decoder;
    std::vector<std::string> decoded;
    decoded.reserve(pieces.size());
    for (const std::string& piece : pieces) {
        decoded.push_back(decode_gzip_piece(decoder, piece));
    }
    return decoded;
}

// With items of 10 and 8 bytes the ends are 10 and 18. Pieces of 4, 6 and 8 bytes pass, as an item
// may span several pieces; pieces of 4 and 9 fail, because the second covers bytes 4 to 13 and
// crosses 10.
std::string misaligned(const std::vector<std::string>& decoded,
                       const std::vector<std::string>& items) {
    std::vector<std::size_t> ends;  // where each item ends in the whole text
    std::size_t offset = 0;
    for (const std::string& item : items) {
        offset += item.size();
        ends.push_back(offset);
    }
    std::size_t start = 0;
    std::size_t item = 0;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const std::size_t end = start + decoded[i].size();
        // Passes over items that ended at or before this piece's start, leaving the one its first
        // byte belongs to.
        while (item < ends.size() && ends[item] <= start) {
            ++item;
        }
        if (item < ends.size() && end > ends[item]) {
            return "piece " + std::to_string(i) + " holds the end of item " + std::to_string(item) +
                   " and bytes of the next";
        }
        start = end;
    }
    return {};
}

namespace {

std::string shortened(const std::string& text) {
    // The limit exceeds the 150 bytes kept, so head and tail never overlap: a text of 200 bytes
    // loses its middle 50.
    return text.size() <= 160 ? text
                              : text.substr(0, 120) + "...(" + std::to_string(text.size()) +
                                    " bytes)..." + text.substr(text.size() - 30);
}

}  // namespace

std::string difference(const std::vector<std::string>& received,
                       const std::vector<std::string>& expected) {
    const std::size_t common = std::min(received.size(), expected.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (received[i] != expected[i]) {
            return "item " + std::to_string(i) + " differs:\n  received " + shortened(received[i]) +
                   "\n  expected " + shortened(expected[i]);
        }
    }
    // Reached only when the common part is equal, so the longer list has an element at `common`.
    if (received.size() != expected.size()) {
        return std::to_string(received.size()) + " items received, " +
               std::to_string(expected.size()) + " expected; the first extra one: " +
               shortened(received.size() > common ? received[common] : expected[common]);
    }
    return {};
}

void View::apply(std::string_view item) {
    const Event event = parse_item(item);
    if (event.name.empty()) {
        return;
    }
    auto data = data::read_json(event.data);
    if (!data) {
        throw std::runtime_error("event data is not JSON");
    }
    if (event.name == "initial") {
        // An initial event replaces the state whole, dropping members it lacks; an update can only
        // be merged into what is there.
        state_ = std::move(*data);
        return;
    }
    if (event.name != "update" || !data->is_object()) {
        throw std::runtime_error("unexpected event " + event.name);
    }
    for (auto& member : data->as_object()) {
        data::Object one;
        one.insert_or_assign(member.key, std::move(member.value));
        data::merge(state_, data::Value(std::move(one)));
    }
}

}  // namespace live::e2e
