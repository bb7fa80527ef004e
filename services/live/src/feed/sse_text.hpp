// Server-sent events as they go on the wire: "event: <name>\n", "data:
// <compact JSON>\n", an empty line; with resume on, an "id: <id>\n" line
// first. A stream that resumes also starts with a "retry: <ms>\n" field.
#pragma once

#include <string>
#include <string_view>

#include "client/message.hpp"
#include "data/value.hpp"

namespace live::feed {

// The event of one message: "initial" with the carried state, or "update"
// with the batch of its updates (one key per topic, several updates of a
// topic merged in order).
[[nodiscard]] std::string sse_event(const client::Message& message);

// `id`: the event's id line, none when empty.
[[nodiscard]] std::string event_text(std::string_view name, const data::Value& data,
                                     std::string_view id = {});

// The update of a message's updates, batched as one event's data.
[[nodiscard]] data::Value batched_updates(const client::message::Updates& updates);

// The field that sets a client's reconnection delay, alone in its block.
[[nodiscard]] std::string retry_text(unsigned milliseconds);

// The comment that keeps a silent stream open.
inline constexpr std::string_view keep_alive_text = ": keep-alive-text\n\n";

}  // namespace live::feed
