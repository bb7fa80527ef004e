// The service's metrics: one registry of counters and gauges that the rest of
// the service updates as things happen, read as Prometheus text when scraped.
//
// The service holds one only when metrics are served; every place that
// counts takes a pointer and does nothing when it is null. Counters and
// gauges are atomics: updating one takes no lock and allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

namespace prometheus {
class Registry;
}  // namespace prometheus

namespace live::metrics {

enum class Protocol { http1, http2 };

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

    prometheus::Counter* messages_received = nullptr;
    prometheus::Counter* events_published = nullptr;
    prometheus::Gauge* upstream_connected = nullptr;
    prometheus::Counter* upstream_attempts = nullptr;
    prometheus::Counter* lagged_clients = nullptr;
    prometheus::Counter* fresh_initials = nullptr;
    // Event stream bytes: the events' text, and what went to the connections
    // for it (the gzip bytes of compressed streams, the text of the others).
    prometheus::Counter* bytes_before_compression = nullptr;
    prometheus::Counter* bytes_after_compression = nullptr;
    prometheus::Counter* connections_refused = nullptr;
    prometheus::Counter* write_timeouts = nullptr;
    // Read when scraped: whether the instance holds a state from the
    // upstream, and whether it is ready for clients.
    prometheus::Gauge* state_loaded = nullptr;
    prometheus::Gauge* ready = nullptr;

  private:
    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Gauge* streams_open_[2][2] = {{nullptr, nullptr}, {nullptr, nullptr}};
    prometheus::Counter* upstream_failures_[3] = {nullptr, nullptr, nullptr};
};

// Adds to a counter in batches: a connection counts its bytes here and the
// shared counter is touched once per `batch` bytes and at the end, not once
// per write. Null counter: counts nothing.
class ByteTally {
  public:
    static constexpr std::uint64_t batch = std::uint64_t{64} * 1024;

    explicit ByteTally(prometheus::Counter* counter) noexcept : counter_(counter) {}
    ~ByteTally() { flush(); }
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
            pending_ = 0;
        }
    }

  private:
    prometheus::Counter* counter_;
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
