/*
 * Turns a list of origins separated by ";" into a policy, and wraps a request handler so that its
 * responses carry the matching cross-origin headers. cors_layer rejects a variable that holds no
 * text before cors_policy_from splits it. with_cors puts policy and handler behind shared
 * pointers; each request then runs apply_cors, which settles the origin first and either answers
 * by itself or awaits the inner handler.
 */
#include "cors.hpp"

#include <algorithm>
#include <memory>
#include <optional>

namespace live {

namespace asio = boost::asio;

namespace {

constexpr std::string_view vary_value =
    "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view allowed_methods = "GET,CONNECT";

// Bytes a header value may hold: tab and 32 to 255 except 127.
bool is_header_value(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        // Plain char may be signed: without the cast a byte such as 0xE9 would be negative and
        // fail the test against 32.
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c != 127);
    });
}

// The origin to allow for a request: its origin header, when listed.
std::optional<std::string> allowed_origin(const CorsPolicy& policy, const http::Request& request) {
    auto origin = request.headers.find("origin");
    if (origin &&
        std::find(policy.origins.begin(), policy.origins.end(), *origin) != policy.origins.end()) {
        return std::string(*origin);
    }
    return std::nullopt;
}

void add_cors_headers(const std::optional<std::string>& origin, http::Headers& headers) {
    if (origin) {
        headers.set("access-control-allow-origin", *origin);
    }
    // Set for unlisted origins too: the response differs by origin, so a cache must not hand one
    // origin's copy to another.
    headers.set("vary", vary_value);
}

// Takes its arguments by value so that the coroutine's frame owns them: policy and handler stay
// alive even if the wrapper is destroyed while a call waits.
asio::awaitable<http::Response> apply_cors(std::shared_ptr<const CorsPolicy> policy,
                                           std::shared_ptr<const http::Handler> inner,
                                           http::Request request) {
    // Settled before the request is moved into the inner handler below.
    std::optional<std::string> origin = allowed_origin(*policy, request);
    if (request.method == "OPTIONS") {
        http::Response preflight(200);
        add_cors_headers(origin, preflight.headers);
        preflight.headers.set("access-control-allow-methods", allowed_methods);
        co_return preflight;
    }
    http::Response response = co_await (*inner)(std::move(request));
    add_cors_headers(origin, response.headers);
    co_return response;
}

}  // namespace

result::Result<CorsPolicy, std::string> cors_policy_from(std::string_view origin) {
    CorsPolicy policy;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = origin.find(';', start);
        // On the last piece end is npos and substr clamps the length: "a;b" gives "a" from 0, then
        // "b" from 2.
        const std::string_view piece = origin.substr(start, end - start);
        if (is_header_value(piece)) {
            if (piece == "*") {
                return result::fail(std::string(
                    "ORIGIN lists \"*\": list the allowed origins themselves, separated by \";\""));
            }
            policy.origins.emplace_back(piece);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return policy;
}

result::Result<CorsPolicy, std::string> cors_layer(const env::Var& origin) {
    if (origin.state != env::Var::State::text) {
        return result::fail(origin.error());
    }
    return cors_policy_from(origin.value);
}

http::Handler with_cors(CorsPolicy policy, http::Handler inner) {
    auto shared_policy = std::make_shared<const CorsPolicy>(std::move(policy));
    auto shared_inner = std::make_shared<const http::Handler>(std::move(inner));
    return [shared_policy, shared_inner](http::Request request) {
        return apply_cors(shared_policy, shared_inner, std::move(request));
    };
}

}  // namespace live
