// Runs the handler for one request, turning a failure into an empty 500.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/handler.hpp"

namespace live::http {

// Cancellation (operation_aborted) propagates: the request's client is gone.
// Any other exception is logged and answered 500 with an empty body; a status
// outside 200..999 is logged and answered the same way.
boost::asio::awaitable<Response> call_handler(const Handler* handler, Request request);

// Logs a failure that ended a response or a connection, unless it is the
// cancellation that follows a client going away.
void log_unexpected(const std::exception_ptr& error, const char* what) noexcept;

}  // namespace live::http
