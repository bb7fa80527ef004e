// The body of an event stream sent without a content coding: the text of
// each event. A gzip response takes the events instead (take_gzip()).
#pragma once

#include <memory>
#include <optional>

#include "compression/event_source.hpp"
#include "http/body_stream.hpp"
#include "metrics/metrics.hpp"

namespace live::compression {

class EventBody final : public http::BodyStream {
  public:
    // The text sent counts in `metrics`, when set.
    EventBody(std::unique_ptr<EventSource> source, const metrics::Metrics* metrics);

    boost::asio::awaitable<http::Next<http::Chunk>> next() override;
    [[nodiscard]] std::shared_ptr<http::LoopFanout> fanout() const override;
    [[nodiscard]] std::optional<http::Next<http::Chunk>> poll() override;
    // The same events gzip-compressed from their shared pieces.
    [[nodiscard]] std::unique_ptr<http::BodyStream> take_gzip() override;

  private:
    http::Next<http::Chunk> text_of(http::Next<StreamEvent> next);

    std::unique_ptr<EventSource> source_;
    const metrics::Metrics* metrics_;
    metrics::ByteTally sent_;
};

}  // namespace live::compression
