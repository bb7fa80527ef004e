// The HTTP layer's reports counted in the service's metrics.
#pragma once

#include <memory>

#include "http/observer.hpp"
#include "metrics/metrics.hpp"

namespace live {

class HttpCounts final : public http::Observer {
  public:
    explicit HttpCounts(std::shared_ptr<const metrics::Metrics> metrics)
        : metrics_(std::move(metrics)) {}

    void connection_refused() noexcept override { metrics::count(metrics_->connections_refused); }
    void write_timed_out() noexcept override { metrics::count(metrics_->write_timeouts); }
    void stream_opened(http::Protocol protocol, bool compressed) noexcept override {
        metrics_->streams_open(of(protocol), compressed).Increment();
    }
    void stream_closed(http::Protocol protocol, bool compressed) noexcept override {
        metrics_->streams_open(of(protocol), compressed).Decrement();
    }

  private:
    static metrics::Protocol of(http::Protocol protocol) noexcept {
        return protocol == http::Protocol::http2 ? metrics::Protocol::http2
                                                 : metrics::Protocol::http1;
    }

    std::shared_ptr<const metrics::Metrics> metrics_;
};

}  // namespace live
