/*
 * Answers the health check with a fixed JSON body, without looking at the feed or other state of
 * the service.
 */
#include "server/health.hpp"

#include "data/json.hpp"

namespace live::server::health {

boost::asio::awaitable<http::Response> check() {
    data::Object body;
    body.insert_or_assign("success", true);
    http::Response response(200);
    response.headers.set("content-type", "application/json");
    response.body = data::to_json(data::Value(std::move(body)));
    co_return response;
}

}  // namespace live::server::health
