// Server-sent events as they go on the wire: "event: <name>\n", "data:
// <compact JSON>\n", an empty line. No id, no retry field.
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

[[nodiscard]] std::string event_text(std::string_view name, const data::Value& data);

// The comment that keeps a silent stream open.
inline constexpr std::string_view keep_alive_text = ": keep-alive-text\n\n";

}  // namespace live::feed
