// Reconnection delays drawn at random, so that the browsers of a stopped or
// full instance do not all come back in the same second.
#pragma once

#include "http/response.hpp"

namespace live::routes {

struct DelayRange {
    unsigned least_ms;
    unsigned most_ms;
};

// What an event stream sets its clients' reconnection delay to, when events
// carry ids.
inline constexpr DelayRange reconnect_delay{1000, 5000};
// What an event stream refused for a limit tells its client to wait.
inline constexpr DelayRange refused_delay{2000, 10000};

// A delay in `range`, in steps of 10 ms.
[[nodiscard]] unsigned random_retry(DelayRange range);

// The answer to an event stream past a limit that EventSource takes as a
// stream to come back to later: 200, an event stream holding only a retry
// field (refused_delay), and its end. (Any other status would end the
// browser's reconnecting for good.)
[[nodiscard]] http::Response retry_later_stream();

}  // namespace live::routes
