// The crowd of event-stream clients: a fixed number of slots, each running
// one stream after another with a random life, a few steady streams that
// stay for the whole run and fold the state, and at the end, once the feed
// has stopped and every stream has received its last event, a fresh stream
// whose state the steady ones are compared with.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "options.hpp"
#include "stream_client.hpp"

namespace soak {

// The upstream's feed, as the final check needs it: stopping it, and the
// mark of the last frame it sent.
struct Feed {
    std::function<void()> stop;
    std::function<std::optional<std::size_t>()> last_frame;
};

struct Verdict {
    bool reached = false;             // every stream settled on the last frame in time
    std::size_t steady = 0;           // steady streams that kept their fold to the end
    std::size_t matching = 0;         // of them, equal to the fresh stream's state
    std::size_t unsettled = 0;        // of them, not at the last frame when time ran out
    std::size_t state_bytes = 0;      // size of the fresh stream's state as JSON
    std::optional<std::size_t> mark;  // the last frame's
};

class Crowd {
  public:
    Crowd(const Options& options, std::uint16_t port, std::size_t frames, Feed feed);
    ~Crowd();
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // Starts the slots on a thread of their own.
    void start();
    // Ends the churn, stops the feed, runs the final check and closes every
    // stream; waits at most `limit`.
    Verdict finish(std::chrono::seconds limit);

    [[nodiscard]] const Tally& tally() const noexcept { return tally_; }

    // What the crowd's coroutines share (defined with them).
    struct Shared;

  private:
    boost::asio::io_context io_;
    std::shared_ptr<Shared> shared_;
    Tally tally_;
    std::thread thread_;
};

}  // namespace soak
