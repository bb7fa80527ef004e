// gzip for event streams: every event and keep-alive becomes one gzip chunk
// that the client can decode as soon as it arrives. The pieces come ready
// made with each event (compression/rendered_event.hpp); a compressed response
// only picks among them (GzipCursor).
#pragma once

#include <cstdint>
#include <memory>

#include "compression/rendered_event.hpp"
#include "http/handler.hpp"
#include "metrics/metrics.hpp"

namespace live::compression {

// Wraps inner: an event stream (content-type exactly "text/event-stream", no
// content-encoding yet) answered to a request whose first accept-encoding
// value is visible text containing "gzip" is sent gzip-compressed, with
// content-encoding: gzip and vary: accept-encoding. Every other response
// passes untouched.
// The bytes of compressed bodies count in metrics, when set.
[[nodiscard]] http::Handler compress_sse(http::Handler inner,
                                         const metrics::Metrics* metrics = nullptr);

// A body whose chunks come as rendered events, with their compressed forms.
class RenderedStream : public http::BodyStream {
  public:
    // The next event; the same contract as next(). The event's compressed
    // forms are there unless it is a plain chunk.
    virtual boost::asio::awaitable<http::Next<RenderedEventPtr>> next_rendered() = 0;
    // The same without waiting, for the loop's fan-out; see BodyStream::poll.
    [[nodiscard]] virtual std::optional<http::Next<RenderedEventPtr>> poll_rendered() {
        return std::nullopt;
    }
};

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
// chunks, each chunk flushed so that it decodes on its own arrival. From a
// RenderedStream it only picks the prepared pieces; any other body is
// compressed here (level 6). When the inner body ends, the deflate stream and
// the gzip trailer are completed.
class CompressedStream final : public http::BodyStream {
  public:
    // The compressed bytes count in `written`, when set.
    explicit CompressedStream(std::unique_ptr<http::BodyStream> inner,
                              prometheus::Counter* written = nullptr);
    ~CompressedStream() override;

    boost::asio::awaitable<http::Next<http::Chunk>> next() override;
    [[nodiscard]] std::shared_ptr<http::LoopFanout> fanout() const override;
    [[nodiscard]] std::optional<http::Next<http::Chunk>> poll() override;

  private:
    // What the connection sends for what the inner body gave.
    http::Next<http::Chunk> compressed(http::Next<RenderedEventPtr> next);

    std::unique_ptr<http::BodyStream> inner_;
    RenderedStream* rendered_;  // inner_, when it is one
    GzipCursor cursor_;
    bool ended_ = false;
    metrics::ByteTally written_;
};

}  // namespace live::compression
