// The service's metrics: one registry of counters and gauges that the rest of
// the service updates as things happen, read as Prometheus text when scraped.
//
// The service holds one only when metrics are served; every place that
// counts takes a pointer and does nothing when it is null. Counters and
// gauges are atomics: updating one takes no lock and allocates nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

namespace prometheus {
class Registry;
}  // namespace prometheus

namespace live::metrics {

enum class Protocol { http1, http2 };

// The content coding of an event stream.
enum class Encoding { identity, gzip };

// What a request that resumes (with the id of its last event) got.
enum class ResumeOutcome {
    resumed,  // exactly the events it missed
    initial,  // a fresh "initial": the id was unknown, too old or of another run
};

// Why an event stream was answered with a retry field instead of a stream.
enum class RefusalCause {
    connections,              // LIVE_MAX_CONNECTIONS
    connections_per_address,  // LIVE_MAX_CONNECTIONS_PER_ADDRESS
    topic_sets,               // LIVE_MAX_TOPIC_SETS
};
// What a request to the service's port asked for, as counted by route.
enum class Route { sse, drivers, health, preflight, other };
inline constexpr int route_count = 5;

// Why an upstream connection ended or never opened.
enum class UpstreamFailure {
    connect,  // the attempt failed: negotiation, TLS, WebSocket upgrade, subscription
    silence,  // nothing arrived within the silence limit
    closed,   // the upstream ended the stream
};

class Metrics {
  public:
    Metrics();
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // Everything in the Prometheus text format 0.0.4, the process's CPU time,
    // resident memory and open descriptors read now.
    [[nodiscard]] std::string scrape() const;

    // Event streams being sent, by protocol and content coding.
    [[nodiscard]] prometheus::Gauge& streams_open(Protocol protocol, bool gzip) const noexcept;
    [[nodiscard]] prometheus::Counter& upstream_failures(UpstreamFailure cause) const noexcept;
    // Event stream bytes by content coding: the events' text handed to the
    // streams, and what was written for it (the gzip bytes of compressed
    // streams, the text itself of the others).
    [[nodiscard]] prometheus::Counter& resumes(ResumeOutcome outcome) const noexcept;
    [[nodiscard]] prometheus::Counter& streams_refused(RefusalCause cause) const noexcept;
    [[nodiscard]] prometheus::Counter* event_text_bytes(Encoding encoding) const noexcept;
    [[nodiscard]] prometheus::Counter* event_written_bytes(Encoding encoding) const noexcept;
    // Requests answered on the service's port, by route and status (200 to
    // 999); each series is made on first use.
    [[nodiscard]] prometheus::Counter& http_requests(Route route, unsigned status) const;

    prometheus::Counter* messages_received = nullptr;
    prometheus::Counter* events_published = nullptr;
    prometheus::Gauge* upstream_connected = nullptr;
    prometheus::Counter* upstream_attempts = nullptr;
    prometheus::Counter* lagged_clients = nullptr;
    prometheus::Counter* fresh_initials = nullptr;
    prometheus::Counter* connections_refused = nullptr;
    // Topic sets in use, and what the history holds, after each publish.
    prometheus::Gauge* topic_sets = nullptr;
    prometheus::Gauge* history_events = nullptr;
    prometheus::Gauge* history_bytes = nullptr;
    prometheus::Counter* write_timeouts = nullptr;
    // Unix time of the last upstream message; 0 before the first.
    prometheus::Gauge* upstream_last_message = nullptr;
    // The limit on connections to the service's port; 0: none.
    prometheus::Gauge* max_connections = nullptr;
    // Read when scraped: the service's open connections, whether it holds a
    // state from the upstream, and whether it is ready for clients.
    prometheus::Gauge* connections_open = nullptr;
    prometheus::Gauge* state_loaded = nullptr;
    prometheus::Gauge* ready = nullptr;

    // A fleet's series, registered by add_fleet() (null until then): the
    // instance's role, its changes, its link to the fleet's servers, and how
    // far behind the fleet's stream it is.
    void add_fleet();
    prometheus::Gauge* fleet_holder = nullptr;
    prometheus::Counter* fleet_lease_changes = nullptr;
    prometheus::Gauge* fleet_connected = nullptr;
    prometheus::Gauge* fleet_behind_messages = nullptr;
    prometheus::Gauge* fleet_behind_seconds = nullptr;
    prometheus::Counter* fleet_publish_failures = nullptr;

  private:
    static constexpr unsigned lowest_status = 200;
    static constexpr unsigned highest_status = 999;
    static constexpr std::size_t statuses = highest_status - lowest_status + 1;

    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Gauge* streams_open_[2][2] = {{nullptr, nullptr}, {nullptr, nullptr}};
    prometheus::Counter* upstream_failures_[3] = {nullptr, nullptr, nullptr};
    prometheus::Counter* resumes_[2] = {nullptr, nullptr};
    prometheus::Counter* refused_[3] = {nullptr, nullptr, nullptr};
    prometheus::Counter* text_bytes_[2] = {nullptr, nullptr};
    prometheus::Counter* written_bytes_[2] = {nullptr, nullptr};
    prometheus::Family<prometheus::Counter>* http_requests_family_ = nullptr;
    // The series of each route and status once made: found without the
    // family's lock after the first request of its kind.
    std::unique_ptr<std::atomic<prometheus::Counter*>[]> http_requests_;
};

// Adds to a counter (or two, by the same amounts) in batches: a connection
// counts its bytes here and the shared counter is touched once per `batch`
// bytes and at the end, not once per write. Null counter: counts nothing.
class ByteTally {
  public:
    static constexpr std::uint64_t batch = std::uint64_t{64} * 1024;

    explicit ByteTally(prometheus::Counter* counter, prometheus::Counter* also = nullptr) noexcept
        : counter_(counter), also_(also) {}
    ~ByteTally() { flush(); }
    ByteTally(ByteTally&& other) noexcept
        : counter_(std::exchange(other.counter_, nullptr)),
          also_(std::exchange(other.also_, nullptr)),
          pending_(std::exchange(other.pending_, 0)) {}
    ByteTally& operator=(ByteTally&&) = delete;
    ByteTally(const ByteTally&) = delete;
    ByteTally& operator=(const ByteTally&) = delete;

    void add(std::uint64_t bytes) noexcept {
        if (counter_ == nullptr) {
            return;
        }
        pending_ += bytes;
        if (pending_ >= batch) {
            flush();
        }
    }
    void flush() noexcept {
        if (counter_ != nullptr && pending_ > 0) {
            counter_->Increment(static_cast<double>(pending_));
            if (also_ != nullptr) {
                also_->Increment(static_cast<double>(pending_));
            }
            pending_ = 0;
        }
    }

  private:
    prometheus::Counter* counter_;
    prometheus::Counter* also_;
    std::uint64_t pending_ = 0;
};

// Holds one of the open streams' gauges up for as long as it lives. Null
// metrics: nothing.
class OpenStream {
  public:
    OpenStream(const Metrics* metrics, Protocol protocol, bool gzip) noexcept
        : gauge_(metrics != nullptr ? &metrics->streams_open(protocol, gzip) : nullptr) {
        if (gauge_ != nullptr) {
            gauge_->Increment();
        }
    }
    ~OpenStream() {
        if (gauge_ != nullptr) {
            gauge_->Decrement();
        }
    }
    OpenStream(const OpenStream&) = delete;
    OpenStream& operator=(const OpenStream&) = delete;

  private:
    prometheus::Gauge* gauge_;
};

// Increments a counter that may be null.
inline void count(prometheus::Counter* counter) noexcept {
    if (counter != nullptr) {
        counter->Increment();
    }
}

}  // namespace live::metrics
