// One parsed upstream frame.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "data/json.hpp"
#include "data/value.hpp"

namespace client::message {

// The whole state that the upstream sends in reply to the subscription.
struct Initial {
    data::Value state;
};

// One published update: the topic name (lower camel case) and its patch.
struct Update {
    std::string topic;
    data::Value document;
};

// The published updates of one frame, in frame order.
struct Updates {
    std::vector<Update> updates;
};

using Message = std::variant<Initial, Updates>;

// Messages travel through the service as shared immutable values: one parse,
// read by every consumer, never copied per consumer.
using MessagePtr = std::shared_ptr<const Message>;

// Turns the text of one text frame into a message; nothing for a frame that
// carries nothing to relay (invalid JSON, neither "R" nor a usable "M").
// A frame of more than max_values JSON values is refused unread beyond the
// limit, with a WARN line (rate-limited: the upstream decides how often).
[[nodiscard]] std::optional<Message> parse(const std::string& data,
                                           std::size_t max_values = data::default_max_values);

}  // namespace client::message

namespace client {
using message::Message;
using message::MessagePtr;
}  // namespace client
