// "/api/sse": the live feed as a stream of server-sent events.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "client/consumers.hpp"
#include "compression.hpp"
#include "http/response.hpp"

namespace live::server::live {

// What the fan-out prepares once per message for every event stream: the
// event's text and its compressed forms, shared by all of them.
struct Rendering {
    compression::PrecompressedChunk event;
};

// Events between two keyframes of the shared deflate stream. Bytes on the wire
// measured on a generated session (bench/sse): 1.006 times those of one zlib
// stream per connection at 100, 1.03 at 20; clients that join or miss events
// send standalone pieces (1.19 times) until the next keyframe.
inline constexpr std::uint64_t keyframe_interval = 100;

// Renders each message once, in publishing order, for client::broadcast: the
// shared deflate stream lives here. Called from the fan-out task only.
[[nodiscard]] client::consumers::Render make_renderer(
    std::uint64_t keyframe_every = keyframe_interval);

// Subscribes a receiver, counts the receivers ("new sse connection"), takes
// the live state and answers with the stream: the "initial" event of that
// state, then an event per broadcast message, and a keep-alive comment after
// each silence of app->keep_alive. A client that falls behind and loses
// messages gets a fresh "initial" event of the current state, then the
// messages still held. 500 with an empty body when the state's lock is broken.
boost::asio::awaitable<http::Response> sse_handler(std::shared_ptr<const AppState> app);

}  // namespace live::server::live
