// One parsed upstream frame.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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
[[nodiscard]] std::optional<Message> parse(const std::string& data);

}  // namespace client::message

namespace client {
using message::Message;
using message::MessagePtr;
}  // namespace client
