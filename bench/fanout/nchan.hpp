// nginx with the nchan module as a server under test: its configuration, and
// the driver's publisher that turns the upstream's frames into events and
// posts them to nchan's publisher location.
//
// nchan cannot merge state, so the publisher does what the floor does with a
// frame (parse it, merge it into the state, render the event once with the
// relay's own functions) and hands nchan the rendered event: the "initial"
// event of the subscription reply first, then one "update" per frame. nchan
// keeps every message of the run in the channel's buffer, so a newcomer gets
// the "initial" and then every update since, in order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "options.hpp"

namespace fanout {

// Why nginx with nchan cannot run here, or nothing when it can.
[[nodiscard]] std::optional<std::string> nchan_missing(const Options& options);

// nginx's worker processes: the relay runs one event loop per core, and the
// machine has two.
inline constexpr std::size_t nchan_workers = 2;

// The path of the publisher location.
inline constexpr std::string_view nchan_publish_path = "/pub";

struct NchanSetup {
    std::string directory;  // nginx's prefix: configuration, pid and error log
    std::uint16_t port = 0;
    std::size_t workers = 2;
    std::size_t open_files = 0;         // worker_rlimit_nofile and worker_connections
    std::size_t buffered_messages = 0;  // the channel keeps this many messages
};

// The configuration file's text.
[[nodiscard]] std::string nchan_config(const Options& options, const NchanSetup& setup);

// A thread that subscribes to the benchmark's upstream over WebSocket like
// the floor, renders each event and POSTs it to nchan on one persistent
// HTTP/1.1 connection. Destroying it stops it.
class NchanPublisher {
  public:
    NchanPublisher(std::uint16_t upstream_port, std::uint16_t nginx_port);
    ~NchanPublisher();
    NchanPublisher(const NchanPublisher&) = delete;
    NchanPublisher& operator=(const NchanPublisher&) = delete;

    // Events nchan has accepted, the "initial" included.
    [[nodiscard]] std::uint64_t published() const noexcept {
        return published_.load(std::memory_order_acquire);
    }
    // CPU time of the publisher's thread, in nanoseconds.
    [[nodiscard]] std::int64_t cpu_ns() const;
    // What stopped the publisher, if anything did.
    [[nodiscard]] std::string error() const;

  private:
    void run();
    void fail(const std::string& reason);

    const std::uint16_t upstream_port_;
    const std::uint16_t nginx_port_;
    std::atomic<std::uint64_t> published_{0};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string error_;
    std::thread thread_;
};

}  // namespace fanout
