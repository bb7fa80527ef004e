// The event-stream clients of every instance on one thread: non-blocking
// HTTP/1.1 connections to "/api/sse" on loopback, read through one epoll set,
// each decoding and checking its own stream. Clients are grouped by the
// instance they follow. Per update they note the kernel's receive time of
// the read that completed it, so the driver's own delay in reading does not
// count, and the upstream stamp it carries, whose send time the upstream
// noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "event_stream.hpp"
#include "stream_check.hpp"
#include "upstream.hpp"

namespace fleetbench {

struct GroupResult {
    std::size_t clients = 0;
    std::size_t ready = 0;  // had their first "initial"
    std::size_t failed = 0;
    std::string first_error;
    StreamCounts streams;                     // summed over the clients
    std::size_t faulty_clients = 0;           // clients whose counts are not clean
    std::uint64_t delivered = 0;              // updates stamped inside the window
    std::uint64_t missing = 0;                // window frames a streaming client never got
    std::uint64_t unstamped = 0;              // updates without a stamp
    std::uint64_t user_timed_reads = 0;       // reads without a kernel receive time
    std::uint64_t bytes_read = 0;             // in the window
    std::vector<std::uint32_t> latencies_us;  // per delivered update
    // Per window frame (by stamp less the window's first), the earliest
    // receipt by any client of the group, CLOCK_REALTIME ns; 0: none.
    std::vector<std::int64_t> first_receipt_ns;
    // The same less the frame's send time: the instance's own path from the
    // upstream to its first client, without the fan-out to the others.
    std::vector<std::uint32_t> first_latencies_us;
    // Per read in the window, how long the bytes waited in the socket for
    // this program to read them.
    std::vector<std::uint32_t> read_delays_us;
};

class Crowd {
  public:
    // One group per port.
    Crowd(const std::vector<std::uint16_t>& ports, bool gzip, const fanout::Upstream& upstream);
    ~Crowd();
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // Starts count more connections of group.
    void open(std::size_t group, std::size_t count);
    // Handles whatever the sockets have, waiting at most timeout_ms for it.
    void poll(int timeout_ms);

    [[nodiscard]] std::size_t opened(std::size_t group) const noexcept;
    [[nodiscard]] std::size_t ready(std::size_t group) const noexcept;
    [[nodiscard]] std::size_t failed(std::size_t group) const noexcept;
    [[nodiscard]] std::size_t groups() const noexcept { return groups_.size(); }

    // Every streaming client has an update stamped stamp or later.
    [[nodiscard]] bool caught_up(std::uint64_t stamp) const noexcept;
    // From now on updates stamped first or later are timed; after end_window
    // those stamped after last no longer are.
    void start_window(std::uint64_t first);
    void end_window(std::uint64_t last) noexcept { window_last_ = last; }
    [[nodiscard]] GroupResult result(std::size_t group) const;
    // Updates whose id's sequence came before with another stamp (on any
    // instance): the instances would not be sending the same events under
    // the same ids.
    [[nodiscard]] std::uint64_t mismatched_ids() const noexcept { return mismatched_; }

  private:
    struct Client;
    struct Group;
    void handle(Client& client, std::uint32_t events);
    void read(Client& client);
    void take(Client& client, const StreamEvent& event, std::int64_t arrival);
    void drop(Client& client, const std::string& reason);

    const fanout::Upstream& upstream_;
    const int epoll_;
    std::vector<std::unique_ptr<Group>> groups_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<char> buffer_;
    std::vector<StreamEvent> events_;
    std::uint64_t window_first_ = UINT64_MAX;
    std::uint64_t window_last_ = UINT64_MAX;
    std::unordered_map<std::uint64_t, std::uint64_t> stamp_of_sequence_;
    std::uint64_t mismatched_ = 0;
};

}  // namespace fleetbench
