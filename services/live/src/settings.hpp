// Everything the service reads from the environment at start-up, read in one
// place: the start runs on the settings, and `live --check` shows them, with
// every problem found on the way.
//
// A new setting is a field in Settings and one block in read_settings(), put
// where the start should meet its problems: the block reads the variable,
// stores the value, shows it (Reader::show) and reports what is wrong with it
// (Reader::invalid, Reader::warn). The check then lists it by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.hpp"
#include "cors.hpp"
#include "env/lookup.hpp"
#include "env_settings.hpp"
#include "fleet/fleet_settings.hpp"
#include "log/log.hpp"

namespace live {

inline constexpr std::string_view default_address = "0.0.0.0:4000";

struct Settings {
    LogSettings log;
    // Nothing when LIVE_LOG_FORMAT names no format (the start fails before it
    // can log anything).
    std::optional<logging::Format> log_format;
    std::string address = std::string(default_address);
    std::optional<std::string> metrics_address;  // nothing: no metrics listener
    client::UpstreamSettings upstream;
    CorsPolicy cors;
    ConnectionLimits limits;
    FeedSettings feed;
    // The age of the last upstream message from which "/ready" answers 503.
    std::chrono::seconds ready_max_age{15};
    // The fleet this instance shares its upstream connection with; none:
    // it runs alone.
    std::optional<fleet::FleetSettings> fleet;
};

// One setting as the check shows it.
struct ShownSetting {
    std::string variable;
    std::string value;  // the value in force and what it means; secrets masked
    bool set = false;   // false: the variable is unset, the default applies
};

// Something wrong with one variable.
struct SettingProblem {
    std::string variable;
    std::string value;   // the variable's value, quoted (secrets masked), or "unset"
    std::string reason;  // for a start failure, the text after "Error: "
    // False for a value the start accepts but that can never work (an
    // upstream URL the client cannot connect to): the check fails, the start
    // does not, as it never did.
    bool fails_start = true;
};

struct SettingsRead {
    Settings settings;
    std::vector<ShownSetting> shown;       // in the order read
    std::vector<SettingProblem> problems;  // in the order the start meets them
    std::vector<SettingProblem> warnings;  // accepted, but not likely what was meant

    // The problem the start fails with: the first that fails it; null when
    // none does.
    [[nodiscard]] const SettingProblem* start_failure() const noexcept;
};

// Reads every setting through lookup; descriptor_limit is the limit in force,
// which bounds LIVE_MAX_CONNECTIONS.
[[nodiscard]] SettingsRead read_settings(const env::Lookup& lookup, std::uint64_t descriptor_limit);

// text with the user name and password of its authority, when it has one,
// masked: "http://u:p@proxy:3128" -> "http://********@proxy:3128". For URLs
// and URL-like texts that may carry credentials (proxies).
[[nodiscard]] std::string mask_credentials(std::string_view text);

}  // namespace live
