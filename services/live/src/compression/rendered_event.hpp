// An event as every client receives it: its text, rendered once, and its
// compressed forms, made once for all the gzip clients.
//
// Compressing each event once per connection would cost most of the server's
// time and a quarter megabyte of zlib state per client. Instead:
//
// - every published event is a piece of one shared raw deflate stream,
//   continued from event to event so that events compress against each other,
//   and reset every keyframe_interval (100) events (a keyframe: that piece
//   references nothing before it);
// - every event outside a keyframe also has a standalone form, compressed from
//   a fresh dictionary.
//
// Every piece ends on a sync flush, so any sequence of them is one valid
// deflate stream as long as each shared piece follows the shared piece before
// it. A response "attached" to the shared stream sends the shared pieces; one
// that just joined (its "initial" event), sent a keep-alive, or missed events
// sends standalone pieces until the next keyframe, where it attaches (see
// GzipCursor). No connection ever runs a compressor of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "compression/deflate.hpp"
#include "http/body_stream.hpp"

namespace live::compression {

struct RenderedEvent {
    http::Chunk text;
    std::uint32_t crc = 0;  // CRC-32 of text, for the gzip trailer
    // zlib's crc32_combine_op operator for text's length, made once so that
    // each compressed response folds crc into its running CRC cheaply.
    std::uint32_t crc_length_op = 0;
    // Compressed from a fresh dictionary; null for a keyframe (its shared
    // piece stands alone) or when only the text was rendered.
    http::Chunk standalone;
    // The gzip header followed by standalone, for an event that opens a body.
    http::Chunk opening;
    // The piece of the shared stream numbered `sequence`; null for events
    // outside it ("initial" events of a state, keep-alives).
    http::Chunk shared;
    std::uint64_t sequence = 0;
    bool keyframe = false;  // shared references nothing before it
};
using RenderedEventPtr = std::shared_ptr<const RenderedEvent>;

// Events between two keyframes of the shared deflate stream. Bytes on the wire
// measured on a generated session (bench/sse): 1.006 times those of one zlib
// stream per connection at 100, 1.03 at 20; clients that join or miss events
// send standalone pieces (1.19 times) until the next keyframe.
inline constexpr std::uint64_t keyframe_interval = 100;

// Renders the published events, in publishing order, as pieces of the shared
// stream. Used by one task at a time.
class EventRenderer {
  public:
    explicit EventRenderer(std::uint64_t keyframe_every = keyframe_interval);

    // The event with this text: the next piece of the shared stream, and its
    // standalone form unless it is a keyframe.
    [[nodiscard]] RenderedEventPtr render(std::string text);

    // The next event starts the shared stream afresh (a keyframe): after a
    // failure, the piece that the stream last compressed may never have been
    // sent, and no later piece may depend on it.
    void restart() noexcept { since_keyframe_ = 0; }

  private:
    const std::uint64_t keyframe_every_;
    std::uint64_t sequence_ = 0;
    std::uint64_t since_keyframe_ = 0;  // events since the last keyframe
    Deflater shared_;
    Deflater standalone_;
};

// The text alone, with its CRC: what a plain response sends.
[[nodiscard]] RenderedEvent plain_event(std::string text);

// An event outside the shared stream with its standalone and opening forms.
[[nodiscard]] RenderedEvent standalone_event(http::Chunk text);

// The keep-alive comment, rendered once for the whole process.
[[nodiscard]] const RenderedEventPtr& keep_alive_event();

// The field that sets a client's reconnection delay (feed/sse_text.hpp),
// rendered once per value for the whole process.
[[nodiscard]] RenderedEventPtr retry_event(unsigned milliseconds);

}  // namespace live::compression
