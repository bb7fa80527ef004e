/*
 * Answers a health request with a fixed JSON success body, built on each call without reading the
 * application state it is given.
 */
#include "routes/health.hpp"

#include "data/json.hpp"

namespace live::routes::health {

boost::asio::awaitable<http::Response> check(std::shared_ptr<const AppState>) {
    data::Object body;
    body.insert_or_assign("success", true);
    http::Response response(200);
    response.headers.set("content-type", "application/json");
    response.body = data::to_json(data::Value(std::move(body)));
    co_return response;
}

}  // namespace live::routes::health
