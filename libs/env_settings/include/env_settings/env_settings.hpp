// What the executables that connect to the upstream (the relay and the
// recorder) read from the environment for the logger and the upstream
// connection, through a lookup: the process environment in production, a map
// in tests.
#pragma once

#include <string>

#include "client/client.hpp"
#include "env/lookup.hpp"
#include "log/log.hpp"
#include "result/result.hpp"

namespace env_settings {

struct LogSettings {
    std::string directives;  // LIVE_LOG; empty when unset
    bool colour = true;      // off when NO_COLOR is set and not empty
};

[[nodiscard]] LogSettings log_settings(const env::Lookup& lookup);

// The log's line format from LIVE_LOG_FORMAT: "text" (also when it is unset or
// empty) or "json", in any letter case; anything else gives the reason
// start-up fails: LIVE_LOG_FORMAT must be "text" or "json", not "xml".
[[nodiscard]] result::Result<logging::Format, std::string> log_format(const env::Lookup& lookup);

// The upstream connection's settings:
//   - the WS_URL override, read through lookup at every connection attempt;
//   - the trust store from SSL_CERT_FILE and SSL_CERT_DIR, as they are when set;
//   - the negotiate request's proxies from http_proxy, https_proxy, all_proxy
//     and no_proxy, each taken in lower case when that is set and not empty,
//     else in upper case (HTTP_PROXY, ...).
// The built-in upstream and the production limits stay as they are.
[[nodiscard]] client::UpstreamSettings upstream_settings(env::Lookup lookup);

}  // namespace env_settings
