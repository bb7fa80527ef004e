// An upstream reconnect under load: N clients follow the feed, the upstream
// drops the relay and plays on while it is away, and the relay reconnects
// to the same session (its new state is the old one with what the frames
// played meanwhile did). With ids on (LIVE_RESUME=on) the relay publishes the
// new state as one update; without, as a fresh "initial". The bytes each
// client reads for it, one beside the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "feed.hpp"
#include "options.hpp"

namespace fanout {

struct ReconnectRun {
    bool ids = false;
    Variant variant = Variant::plain;
    std::size_t clients = 0;
    double away_s = 0;              // from the drop until the relay subscribed again
    std::uint64_t frames_away = 0;  // played while it was away
    double cpu_ms = 0;              // relay CPU from the drop until every client had the new state
    double wall_s = 0;              // from the new subscription until then
    double bytes_per_client = 0;    // read from the drop until then
    double events_per_client = 0;   // "initial" and "update" events in that time
    std::uint64_t initials = 0;
    std::uint64_t skipped_after = 0;   // stamps skipped after the reconnect's event
    std::uint64_t repeated_after = 0;  // updates repeated after it
    std::size_t failed = 0;
    std::string load;
    std::string note;
};

[[nodiscard]] ReconnectRun run_reconnect(const Options& options, const Feed& feed, Variant variant,
                                         bool ids);

// For each variant, the reconnect with ids and without, then their table.
void run_reconnect_phase(const Options& options, const Feed& feed);

}  // namespace fanout
