// What the entry reads from the environment, through a lookup: the process
// environment in production, a map in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The connections a descriptor limit leaves for clients (at least one).
[[nodiscard]] std::uint64_t most_connections(std::uint64_t descriptor_limit) noexcept;

// The value of a variable that holds a whole number from low to high: nothing
// when it is unset; the reason start-up fails when it is anything else, for
// example: LIVE_WRITE_TIMEOUT must be a whole number of seconds from 1 to
// 86400, not "1m".
[[nodiscard]] result::Result<std::optional<std::uint64_t>, std::string> whole_number(
    const env::Lookup& lookup, std::string_view name, std::uint64_t low, std::uint64_t high,
    std::string_view unit);

struct ConnectionLimits {
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
    std::size_t max_connections = 0;
    std::size_t max_connections_per_address = 0;  // 0: off
    std::size_t send_buffer = std::size_t{256} * 1024;
};

// What the event streams may ask of the feed: ids and resume (LIVE_RESUME),
// the history kept for it (LIVE_HISTORY_SECONDS, LIVE_HISTORY_BYTES), and the
// topic selections in use at once (LIVE_MAX_TOPIC_SETS).
struct FeedSettings {
    bool resume = false;
    std::chrono::seconds history_age{300};
    std::size_t history_bytes = std::size_t{64} * 1024 * 1024;
    std::size_t max_topic_sets = 64;
};

// LIVE_RESUME: "on" or "off" in any letter case; unset or empty: off.
[[nodiscard]] result::Result<bool, std::string> resume_setting(const env::Lookup& lookup);

// The limits on clients:
//   - LIVE_WRITE_TIMEOUT, whole seconds (1 to 86400), default 60;
//   - LIVE_MAX_CONNECTIONS, default the descriptor limit less the reserve,
//     and never more than that;
//   - LIVE_MAX_CONNECTIONS_PER_ADDRESS, default off;
//   - LIVE_SEND_BUFFER, bytes (4096 to 67108864), each accepted socket's
//     SO_SNDBUF, default 256 KiB.
// An invalid value gives the reason start-up fails.
[[nodiscard]] result::Result<ConnectionLimits, std::string> connection_limits(
    const env::Lookup& lookup, std::uint64_t descriptor_limit);

// LIVE_MAX_MESSAGE_VALUES: the JSON values one upstream message may hold
// (client::UpstreamSettings::max_message_values), a whole number from 1 to
// 100,000,000; data::default_max_values when it is unset or empty. Anything
// else gives the reason start-up fails.
[[nodiscard]] result::Result<std::size_t, std::string> max_message_values(
    const env::Lookup& lookup);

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
