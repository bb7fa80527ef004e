// What the entry reads from the environment for the logger and the upstream
// connection, through a lookup: the process environment in production, a map
// in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/client.hpp"
#include "env/lookup.hpp"
#include "result/result.hpp"

namespace live {

struct LogSettings {
    std::string directives;  // LIVE_LOG; empty when unset
    bool colour = true;      // off when NO_COLOR is set and not empty
};

[[nodiscard]] LogSettings log_settings(const env::Lookup& lookup);

// The upstream connection's settings:
//   - the WS_URL override, read through lookup at every connection attempt;
//   - the trust store from SSL_CERT_FILE and SSL_CERT_DIR, as they are when set;
//   - the negotiate request's proxies from http_proxy, https_proxy, all_proxy
//     and no_proxy, each taken in lower case when that is set and not empty,
//     else in upper case (HTTP_PROXY, ...).
// The built-in upstream and the production limits stay as they are.
[[nodiscard]] client::UpstreamSettings upstream_settings(env::Lookup lookup);

// Descriptors kept out of the connection limit: the upstream connection and
// its negotiation, the log, the listener, each loop's own.
inline constexpr std::uint64_t reserved_descriptors = 64;

struct ConnectionLimits {
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
    std::size_t max_connections = 0;
    std::size_t max_connections_per_address = 0;  // 0: off
};

// The limits on clients:
//   - LIVE_WRITE_TIMEOUT, whole seconds (1 to 86400), default 60;
//   - LIVE_MAX_CONNECTIONS, default the descriptor limit less the reserve,
//     and never more than that;
//   - LIVE_MAX_CONNECTIONS_PER_ADDRESS, default off.
// An invalid value gives the reason start-up fails.
[[nodiscard]] result::Result<ConnectionLimits, std::string> connection_limits(
    const env::Lookup& lookup, std::uint64_t descriptor_limit);

}  // namespace live
