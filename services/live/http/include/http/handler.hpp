// The whole chain of the service above the wire: middleware, router, routes.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace live::http {

// Called once per request, on the executor of the request's connection (its
// loop). An exception becomes an empty 500 answer for that request alone.
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

}  // namespace live::http
