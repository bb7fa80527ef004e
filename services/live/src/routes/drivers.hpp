// "/api/drivers": the current driver list as a JSON array.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "data/value.hpp"
#include "http/response.hpp"

namespace live::routes::drivers {

// The documents under "driverList" of the live state, in key byte order. 500
// with an empty body when the state has no driver list (logged) or is broken.
boost::asio::awaitable<http::Response> get_drivers(std::shared_ptr<const AppState> app);

// The values of an object's members, in key order; nothing for any other kind.
[[nodiscard]] std::vector<data::Value> map_to_vec(data::Value value);

}  // namespace live::routes::drivers
