// "/api/sse": the live feed as a stream of server-sent events.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace live::routes::sse {

// Joins the feed, counts its readers ("new sse connection") and answers with
// the stream: the "initial" event of the state it joined on, then an event
// per message published after that state, and a keep-alive comment after
// each silence of app->keep_alive. A client that falls behind and loses
// events gets a fresh "initial" event of the current state and goes on from
// there. The stream ends when the feed ends. 500 with an empty body while the
// state is broken (a message failed to apply; the next Initial mends it).
//
// `?topics=a,b` selects top-level members of the state: the initial holds
// those the state has, and an update only the pairs of those topics (an
// update without any is no event); a malformed value is answered 400, a new
// selection past the limit of topic sets as a stream to retry later. With
// ids on, every event has an id, the stream starts with a retry field, and a
// request with Last-Event-ID (or ?lastEventId=) whose events after it are
// all still held gets exactly those in place of the initial.
boost::asio::awaitable<http::Response> sse_handler(std::shared_ptr<const AppState> app,
                                                   http::Request request);
// The same for a request of the whole feed.
boost::asio::awaitable<http::Response> sse_handler(std::shared_ptr<const AppState> app);

}  // namespace live::routes::sse
