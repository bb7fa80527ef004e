// The accept loop of the HTTP server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/handler.hpp"
#include "http/options.hpp"

namespace live::http {

// Accepts connections on a bound, listening acceptor and serves each one as a
// coroutine of its own, on its own strand. A connection refused, reset or
// aborted before it was accepted is skipped; any other accept failure is
// logged ("accept error: " and the reason) and accepting pauses for
// options.accept_error_pause. Runs until cancelled (it never stops by itself);
// connections already accepted go on after it ends.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, Handler handler,
                                   ServerOptions options = {});

}  // namespace live::http
