// "/api/health": answers whenever the process answers HTTP at all.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/response.hpp"

namespace live::server::health {

// 200 with {"success":true}.
boost::asio::awaitable<http::Response> check();

}  // namespace live::server::health
