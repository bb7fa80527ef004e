// The delivery of streamed bodies on each worker loop, as the service above
// the HTTP layer sees it: one fan-out per loop, told of news from any thread.
// What it does and its rules: src/http/delivery/loop_fanout.hpp.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace live::http {

class LoopFanout;

// The fan-out of the loop that runs `loop`: parked streams that have been
// quiet for `quiet_interval` get their turn (a keep-alive for an event
// stream).
[[nodiscard]] std::shared_ptr<LoopFanout> make_loop_fanout(
    boost::asio::any_io_executor loop, std::chrono::steady_clock::duration quiet_interval);

// From any thread: every stream parked with the fan-out gets its turn soon.
void notify(LoopFanout& fanout);

// Whether the fan-out delivers on the loop that runs `executor`.
[[nodiscard]] bool delivers_on(const LoopFanout& fanout,
                               const boost::asio::any_io_executor& executor);

}  // namespace live::http
