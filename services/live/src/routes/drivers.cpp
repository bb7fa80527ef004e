#include "routes/drivers.hpp"

#include "data/json.hpp"
#include "log/rate_limit.hpp"

namespace live::routes::drivers {

std::vector<data::Value> map_to_vec(data::Value value) {
    std::vector<data::Value> values;
    if (data::Object* object = value.if_object()) {
        values.reserve(object->size());
        for (data::Member& member : *object) {
            values.push_back(std::move(member.value));
        }
    }
    return values;
}

boost::asio::awaitable<http::Response> get_drivers(std::shared_ptr<const AppState> app) {
    // Only the driver list is copied under the lock: the answer is the same
    // as from a copy of the whole document, and the lock is held for less.
    std::optional<data::Value> list;
    const bool readable = app->feed->read([&list](const data::Value& document) {
        if (const data::Value* found = data::find_pointer(document, "/driverList")) {
            list = *found;
        }
    });
    if (!readable) {
        co_return http::Response(500);
    }
    if (!list) {
        LIVE_LOG_LIMITED(logging::Level::error, "live::server::drivers",
                         "failed to get drivers from live state");
        co_return http::Response(500);
    }
    http::Response response(200);
    response.headers.set("content-type", "application/json");
    response.body = data::to_json(data::Value(map_to_vec(std::move(*list))));
    co_return response;
}

}  // namespace live::routes::drivers
