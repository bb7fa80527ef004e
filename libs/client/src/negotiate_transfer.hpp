// The negotiate request as one blocking libcurl transfer, in three steps:
// configure (the easy handle's options), perform (the transfer on a multi
// handle, under the negotiation's time limits) and interpret (the response
// into credentials). Runs off the event loops; see negotiate.cpp.
#pragma once

#include <atomic>

#include <curl/curl.h>

#include "client/client.hpp"

namespace client::detail {

// Sets up libcurl's global state, once, before the first handle is made.
void prepare_libcurl();

// One negotiation on multi, a multi handle with no transfer of its own. It
// ends early, failing with "negotiation cancelled", once stop is set; a
// thread that sets it wakes the transfer with curl_multi_wakeup(multi).
[[nodiscard]] Result<Negotiation> negotiate_blocking(const UpstreamSettings& settings, CURLM* multi,
                                                     const std::atomic<bool>& stop);

}  // namespace client::detail
