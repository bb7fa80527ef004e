// The crowd of event-stream clients: a fixed number of slots, each running
// one stream after another with a random life, a few steady streams that
// stay for the whole run and fold the state, and at the end a fresh stream
// against which the steady ones are compared at the same mark.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "options.hpp"
#include "stream_client.hpp"

namespace soak {

struct Verdict {
    bool reached = false;              // the check ran to its end in time
    std::size_t steady = 0;            // steady streams that kept their fold to the end
    std::size_t matching = 0;          // of them, equal to the fresh stream's state at the mark
    std::size_t without_snapshot = 0;  // fell behind past every mark tried
    std::size_t rounds = 0;            // marks tried
    std::size_t state_bytes = 0;       // size of the compared state's JSON
    std::optional<std::size_t> mark;
};

class Crowd {
  public:
    Crowd(const Options& options, std::uint16_t port, std::size_t frames);
    ~Crowd();
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // Starts the slots on a thread of their own.
    void start();
    // Ends the churn, runs the final check and closes every stream; waits
    // at most `limit`.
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
