// "/api/sse": the live feed as a stream of server-sent events.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "http/response.hpp"

namespace live::server::live {

// What the fan-out prepares once per message for every event stream: the
// event's text, shared by all of them.
struct Rendering {
    http::Chunk text;
};

[[nodiscard]] std::shared_ptr<const void> render(const client::Message& message,
                                                 std::uint64_t sequence);

// Subscribes a receiver, counts the receivers ("new sse connection"), takes
// the live state and answers with the stream: the "initial" event of that
// state, then an event per broadcast message, and a keep-alive comment after
// each silence of app->keep_alive. A client that falls behind and loses
// messages gets a fresh "initial" event of the current state, then the
// messages still held. 500 with an empty body when the state's lock is broken.
boost::asio::awaitable<http::Response> sse_handler(std::shared_ptr<const AppState> app);

}  // namespace live::server::live
