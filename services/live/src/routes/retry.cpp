/*
 * Draws reconnection delays and builds the short event stream that carries one.
 */
#include "routes/retry.hpp"

#include <random>

#include "feed/sse_text.hpp"

namespace live::routes {

unsigned random_retry(DelayRange range) {
    thread_local std::minstd_rand random(std::random_device{}());
    // Both ends are included: 2000 to 10000 gives steps 0 to 800, so 2000, 2010 and so on up to
    // 10000. The range must not be reversed, or the unsigned difference wraps.
    std::uniform_int_distribution<unsigned> steps(0, (range.most_ms - range.least_ms) / 10);
    return range.least_ms + 10 * steps(random);
}

http::Response retry_later_stream() {
    http::Response response(200);
    response.headers.set("content-type", "text/event-stream");
    response.headers.set("cache-control", "no-cache");
    response.body = feed::retry_text(random_retry(refused_delay));
    return response;
}

}  // namespace live::routes
