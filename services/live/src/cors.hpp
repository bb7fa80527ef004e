// The cross-origin policy of every response.
#pragma once

#include <string>
#include <vector>

#include "env/var.hpp"
#include "http/handler.hpp"
#include "result/result.hpp"

namespace live {

struct CorsPolicy {
    // Origins whose requests get access-control-allow-origin: compared byte
    // for byte with the request's origin header.
    std::vector<std::string> origins;
};

// The policy from the value of ORIGIN (origins separated by ";", kept as they
// are, an empty piece an empty entry; a piece that is no valid header value is
// dropped), or the reason start-up fails: ORIGIN unset or not valid text, or an
// entry that is exactly "*" (which is never a wildcard here).
[[nodiscard]] result::Result<CorsPolicy, std::string> cors_layer(const env::Var& origin);
[[nodiscard]] result::Result<CorsPolicy, std::string> cors_policy_from(std::string_view origin);

// Wraps inner with the policy: every response gets the vary header and, for a
// listed origin, access-control-allow-origin; an OPTIONS request is answered
// 200 at once, without calling inner.
[[nodiscard]] http::Handler with_cors(CorsPolicy policy, http::Handler inner);

}  // namespace live
