// "/api/health": answers whenever the process answers HTTP at all.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "http/response.hpp"

namespace live::routes::health {

// 200 with {"success":true}; looks at nothing.
boost::asio::awaitable<http::Response> check(std::shared_ptr<const AppState> app = nullptr);

}  // namespace live::routes::health
