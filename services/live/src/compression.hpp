// gzip for event streams: every event and keep-alive becomes one gzip chunk
// that the client can decode as soon as it arrives.
#pragma once

#include <memory>

#include "http/handler.hpp"

namespace live::compression {

// Wraps inner: an event stream (content-type exactly "text/event-stream", no
// content-encoding yet) answered to a request whose first accept-encoding
// value is visible text containing "gzip" is sent gzip-compressed, with
// content-encoding: gzip and vary: accept-encoding. Every other response
// passes untouched.
[[nodiscard]] http::Handler compress_sse(http::Handler inner);

// The compressing body: the gzip header, then one deflate stream (level 6)
// across all chunks, flushed after each inner chunk so that every output
// chunk decodes on its own arrival. When the inner body ends, the deflate
// stream and the gzip trailer are completed.
class CompressedStream final : public http::BodyStream {
  public:
    explicit CompressedStream(std::unique_ptr<http::BodyStream> inner);
    ~CompressedStream() override;

    boost::asio::awaitable<std::optional<http::Chunk>> next() override;

  private:
    struct Encoder;
    std::unique_ptr<http::BodyStream> inner_;
    std::unique_ptr<Encoder> compression_;
    bool ended_ = false;
};

}  // namespace live::compression
