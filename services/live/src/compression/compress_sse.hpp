// gzip for event streams: every event and keep-alive becomes one gzip chunk
// that the client can decode as soon as it arrives. The pieces come ready
// made with each event (compression/rendered_event.hpp); a compressed response
// only picks among them (GzipCursor).
#pragma once

#include <cstdint>
#include <memory>

#include "compression/event_source.hpp"
#include "compression/rendered_event.hpp"
#include "http/handler.hpp"
#include "metrics/metrics.hpp"

namespace live::compression {

// Wraps inner: an event stream (content-type exactly "text/event-stream", no
// content-encoding yet) answered to a request whose first accept-encoding
// value is visible text containing "gzip" is sent gzip-compressed, with
// content-encoding: gzip and vary: accept-encoding. Every other response
// passes untouched. A body that has a gzip form of its own (an event
// stream's, http::BodyStream::take_gzip()) is sent in it; any other is
// compressed chunk by chunk.
// The bytes of compressed bodies count in metrics, when set.
[[nodiscard]] http::Handler compress_sse(http::Handler inner,
                                         const metrics::Metrics* metrics = nullptr);

// What one compressed response has sent so far, and the choice of the piece
// that continues it: the shared piece when the response is attached to the
// shared stream (or the piece is a keyframe), otherwise the standalone form.
class GzipCursor {
  public:
    GzipCursor();
    ~GzipCursor();
    GzipCursor(const GzipCursor&) = delete;
    GzipCursor& operator=(const GzipCursor&) = delete;

    // The bytes that carry this event, the gzip header first in the first one.
    [[nodiscard]] http::Chunk next(const RenderedEvent& event);
    // The final block and the trailer (CRC-32 and length of all the text).
    [[nodiscard]] http::Chunk finish();

  private:
    http::Chunk compress_here(const std::string& text);

    bool opened_ = false;         // the gzip header is out
    bool attached_ = false;       // the last piece sent was from the shared stream
    std::uint64_t sequence_ = 0;  // of that shared piece
    std::uint32_t crc_ = 0;
    std::uint64_t length_ = 0;
    // Only for chunks that come without compressed forms.
    std::unique_ptr<Deflater> own_;
};

// The compressing body: the gzip header, then one deflate stream across all
// events, each flushed so that it decodes on its own arrival. It picks each
// event's prepared pieces; an event that has none (a chunk of a body that is
// not an event stream's) is compressed here (level 6). When the events end,
// the deflate stream and the gzip trailer are completed.
class CompressedStream final : public http::BodyStream {
  public:
    // The events' text and the compressed bytes count in `metrics`, when set.
    CompressedStream(std::unique_ptr<EventSource> events, const metrics::Metrics* metrics);
    // Any other body, each of its chunks one event.
    CompressedStream(std::unique_ptr<http::BodyStream> chunks, const metrics::Metrics* metrics);
    ~CompressedStream() override;

    boost::asio::awaitable<http::Next<http::Chunk>> next() override;
    [[nodiscard]] std::shared_ptr<http::LoopFanout> fanout() const override;
    [[nodiscard]] std::optional<http::Next<http::Chunk>> poll() override;

  private:
    // What the connection sends for what the events gave; a null chunk for
    // an event without text.
    http::Next<http::Chunk> compressed(http::Next<StreamEvent> next);

    std::unique_ptr<EventSource> events_;
    GzipCursor cursor_;
    bool ended_ = false;
    metrics::ByteTally text_;
    metrics::ByteTally written_;
};

}  // namespace live::compression
