// gzip for event streams: every event and keep-alive becomes one gzip chunk
// that the client can decode as soon as it arrives.
//
// Compressing each event once per connection would cost most of the server's
// time and a quarter megabyte of zlib state per client. Instead, events come
// with compressed forms made once for every connection (PrecompressedChunk):
//
// - a shared raw deflate stream, continued from event to event so that events
//   compress against each other, and reset every few dozen events (a
//   keyframe: that piece references nothing before it);
// - a standalone form of each event, compressed from a fresh dictionary.
//
// Every piece ends on a sync flush, so any sequence of them is one valid
// deflate stream as long as each shared piece follows the shared piece before
// it. A connection "attached" to the shared stream sends the shared pieces; a
// connection that just joined (its "initial" event), sent a keep-alive, or
// missed events sends standalone pieces until the next keyframe, where it
// attaches. No connection ever runs a compressor of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "http/handler.hpp"

namespace live::compression {

// Wraps inner: an event stream (content-type exactly "text/event-stream", no
// content-encoding yet) answered to a request whose first accept-encoding
// value is visible text containing "gzip" is sent gzip-compressed, with
// content-encoding: gzip and vary: accept-encoding. Every other response
// passes untouched.
[[nodiscard]] http::Handler compress_sse(http::Handler inner);

// One chunk of a body with its compressed forms (raw deflate, each ending on
// a sync flush).
struct PrecompressedChunk {
    http::Chunk text;
    // Compressed from a fresh dictionary; null when only the shared form
    // exists (a keyframe) or when nothing was prepared.
    http::Chunk standalone;
    // The gzip header followed by standalone, for a chunk that opens a body.
    http::Chunk opening;
    // The piece of the shared stream at `sequence`; null for chunks outside it.
    http::Chunk shared;
    std::uint64_t sequence = 0;
    bool keyframe = false;  // shared references nothing before it
    std::uint32_t crc = 0;  // CRC-32 of text
};

// A body that can hand out its chunks with their compressed forms.
class PrecompressedStream : public http::BodyStream {
  public:
    // The next chunk, or nothing at the end; the same contract as next().
    virtual boost::asio::awaitable<std::optional<PrecompressedChunk>> next_precompressed() = 0;
};

// The compressing body: the gzip header, then one deflate stream across all
// chunks, each chunk flushed so that it decodes on its own arrival. From a
// PrecompressedStream it only picks the prepared pieces; any other body is
// compressed here (level 6). When the inner body ends, the deflate stream and
// the gzip trailer are completed.
class CompressedStream final : public http::BodyStream {
  public:
    explicit CompressedStream(std::unique_ptr<http::BodyStream> inner);
    ~CompressedStream() override;

    boost::asio::awaitable<std::optional<http::Chunk>> next() override;

  private:
    struct State;
    std::unique_ptr<http::BodyStream> inner_;
    PrecompressedStream* precompressed_;  // inner_, when it is one
    std::unique_ptr<State> state_;
};

}  // namespace live::compression
