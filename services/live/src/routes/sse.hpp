// "/api/sse": the live feed as a stream of server-sent events.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "http/response.hpp"

namespace live::routes::sse {

// Joins the feed, counts its readers ("new sse connection") and answers with
// the stream: the "initial" event of the state it joined on, then an event
// per message published after that state, and a keep-alive comment after
// each silence of app->keep_alive. A client that falls behind and loses
// events gets a fresh "initial" event of the current state and goes on from
// there. The stream ends when the feed ends. 500 with an empty body while the
// state is broken (a message failed to apply; the next Initial mends it).
boost::asio::awaitable<http::Response> sse_handler(std::shared_ptr<const AppState> app);

}  // namespace live::routes::sse
