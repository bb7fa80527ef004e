// The resume storm: N gzip clients follow the feed, all leave, the feed runs
// on for a few seconds, and all come back at once. With ids on
// (LIVE_RESUME=on) each sends the id of its last event and should get
// exactly the events it missed; with ids off each gets an "initial". The
// relay's CPU and the bytes of the return, one beside the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "feed.hpp"
#include "options.hpp"

namespace fanout {

struct ResumeStormRun {
    bool ids = false;
    std::size_t clients = 0;  // that came back
    double cpu_ms = 0;        // relay CPU from the first return until every client is back
    double wall_s = 0;
    double bytes_per_client = 0;  // read by the returning clients until then
    double first_ms_p50 = 0;      // from connecting to the first event
    double first_ms_p99 = 0;
    double missed_per_client = 0;  // frames played while the clients were away
    std::uint64_t initials = 0;
    std::uint64_t updates = 0;
    std::uint64_t skipped = 0;   // stamps a returning stream went past
    std::uint64_t repeated = 0;  // updates it had already had
    std::size_t failed = 0;
    std::string load;
    std::string note;
};

[[nodiscard]] ResumeStormRun run_resume_storm(const Options& options, const Feed& feed, bool ids);

// Both storms, then their table.
void run_resume_phase(const Options& options, const Feed& feed);

}  // namespace fanout
