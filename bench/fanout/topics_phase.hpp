// The topic selection phase: per N and variant, live with its N clients on
// the whole feed, then spread over K topic selections for each K asked for,
// back to back; CPU per delivered event and bytes per client-minute, by run
// and by selection.
#pragma once

#include "feed.hpp"
#include "options.hpp"

namespace fanout {

void run_topics_phase(const Options& options, const Feed& feed);

}  // namespace fanout
