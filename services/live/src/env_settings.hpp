// What the entry reads from the environment, through a lookup: the process
// environment in production, a map in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "env/lookup.hpp"
#include "env_settings/env_settings.hpp"
#include "result/result.hpp"

namespace live {

// The logger's and the upstream connection's settings, which the relay reads
// as the recorder does.
using env_settings::log_format;
using env_settings::log_settings;
using env_settings::LogSettings;
using env_settings::upstream_settings;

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

// LIVE_READY_MAX_AGE: whole seconds (1 to 86400), default 15: the age of
// the last upstream message from which the metrics listener's "/ready"
// answers 503. An invalid value gives the reason start-up fails.
[[nodiscard]] result::Result<std::chrono::seconds, std::string> ready_max_age(
    const env::Lookup& lookup);

// METRICS_ADDRESS: where the metrics listener binds, "host:port" as for
// LIVE_ADDRESS; nothing when it is unset or empty (no listener). Text of
// another form gives the reason start-up fails; the host is resolved only
// when binding.
[[nodiscard]] result::Result<std::optional<std::string>, std::string> metrics_address(
    const env::Lookup& lookup);

}  // namespace live
