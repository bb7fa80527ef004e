// The fleet's settings: the NATS servers its instances share a feed through
// (LIVE_NATS_URL), and the fleet's name (LIVE_FLEET), from which the names
// of its stream, its buckets and its subjects are made.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/lookup.hpp"
#include "result/result.hpp"

namespace live::fleet {

inline constexpr std::string_view default_fleet_name = "live";

struct FleetSettings {
    // "nats://host:port" each, in the order given; credentials kept.
    std::vector<std::string> servers;
    std::string name = std::string(default_fleet_name);

    // The names of the fleet's parts on the servers.
    [[nodiscard]] std::string stream() const { return name + "_feed"; }
    [[nodiscard]] std::string subject() const { return name + ".feed"; }
    [[nodiscard]] std::string lease_bucket() const { return name + "_lease"; }
    [[nodiscard]] std::string state_bucket() const { return name + "_state"; }
    // Where an instance whose state broke asks the holder for a fresh one.
    [[nodiscard]] std::string reconnect_subject() const { return name + ".reconnect"; }
};

// LIVE_NATS_URL: one or more nats://host[:port] URLs (an authority may carry
// user:password@), comma-separated, blanks around them ignored. Unset or
// empty: nothing, the instance runs alone.
[[nodiscard]] result::Result<std::optional<std::vector<std::string>>, std::string> nats_servers(
    const env::Lookup& lookup);

// LIVE_FLEET: 1 to 32 letters, digits, "-" or "_"; unset or empty: "live".
[[nodiscard]] result::Result<std::string, std::string> fleet_name(const env::Lookup& lookup);

}  // namespace live::fleet
