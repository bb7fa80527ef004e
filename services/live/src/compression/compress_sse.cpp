/*
 * Sends event streams gzip-compressed, reusing compressed pieces that were prepared once for many
 * connections. compress_sse wraps a handler; compress runs it and, when request and response
 * qualify, replaces the body with the body's own gzip stream or with a CompressedStream. That
 * stream pulls events from an EventSource (ChunkEvents adapts an ordinary body) and passes each
 * one with text to its GzipCursor, which picks or makes a piece and keeps the checksum and length
 * for the trailer. Each connection has its own cursor, while the pieces it hands out may be
 * shared, so they are never modified.
 */
#include "compression/compress_sse.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace live::compression {

namespace asio = boost::asio;

namespace {

bool accepts_gzip(std::string_view accept_encoding) {
    // The whole value is judged: a single byte other than tab or 32 to 126 rules compression out,
    // even when "gzip" is there as well.
    const bool visible = std::all_of(accept_encoding.begin(), accept_encoding.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
    });
    return visible && accept_encoding.find("gzip") != std::string_view::npos;
}

bool qualifies(const std::optional<std::string>& accept_encoding, const http::Response& response) {
    // The presence of accept_encoding is tested first because the last operand dereferences it.
    return accept_encoding && response.headers.find("content-type") == "text/event-stream" &&
           !response.headers.contains("content-encoding") && accepts_gzip(*accept_encoding);
}

// Complete bytes as a body of one chunk.
class OneChunk final : public http::BodyStream {
  public:
    explicit OneChunk(std::string bytes)
        : chunk_(std::make_shared<const std::string>(std::move(bytes))) {}
    asio::awaitable<http::Next<http::Chunk>> next() override {
        // A null chunk_ means that the bytes have been handed out. Empty bytes still make a
        // non-null chunk, so they too are returned once before the end.
        if (!chunk_) {
            co_return http::BodyEnd{};
        }
        co_return std::exchange(chunk_, nullptr);
    }

  private:
    http::Chunk chunk_;
};

// Holds the handler by shared_ptr in the coroutine's own frame, so it stays alive while the call
// is suspended.
asio::awaitable<http::Response> compress(std::shared_ptr<const http::Handler> inner,
                                         const metrics::Metrics* metrics, http::Request request) {
    // Copied out first: the request is moved into the handler, and whether to compress can be told
    // only from the response it gives.
    std::optional<std::string> accept_encoding;
    if (auto value = request.headers.find("accept-encoding")) {
        accept_encoding.emplace(*value);
    }
    http::Response response = co_await (*inner)(std::move(request));
    if (!qualifies(accept_encoding, response)) {
        co_return response;
    }
    std::unique_ptr<http::BodyStream> body =
        response.body.is_stream() ? response.body.take_stream()
                                  : std::make_unique<OneChunk>(response.body.take_bytes());
    // The body is asked for a gzip stream of its own first; only when it returns null is it
    // wrapped and compressed from its chunks.
    std::unique_ptr<http::BodyStream> gzip = body->take_gzip();
    if (!gzip) {
        gzip = std::make_unique<CompressedStream>(std::move(body), metrics);
    }
    response.body = http::Body(std::move(gzip));
    response.headers.set("content-encoding", "gzip");
    response.headers.set("vary", "accept-encoding");
    co_return response;
}

http::Chunk make_chunk(std::string bytes) {
    return std::make_shared<const std::string>(std::move(bytes));
}

// The chunks of any body as events of their text alone, compressed by the
// cursor as they come.
class ChunkEvents final : public EventSource {
  public:
    explicit ChunkEvents(std::unique_ptr<http::BodyStream> chunks) : chunks_(std::move(chunks)) {}

    asio::awaitable<http::Next<StreamEvent>> next() override {
        co_return event_of(co_await chunks_->next());
    }
    [[nodiscard]] std::optional<http::Next<StreamEvent>> poll() override {
        std::optional<http::Next<http::Chunk>> next = chunks_->poll();
        // Nothing ready now is passed on as nullopt, which is distinct from BodyEnd, the end of
        // the stream.
        if (!next) {
            return std::nullopt;
        }
        return event_of(std::move(*next));
    }
    [[nodiscard]] std::shared_ptr<http::LoopFanout> fanout() const override {
        return chunks_->fanout();
    }

  private:
    static http::Next<StreamEvent> event_of(http::Next<http::Chunk> next) {
        if (auto* chunk = std::get_if<http::Chunk>(&next)) {
            StreamEvent event;
            // A null chunk becomes an event with nothing in it, which CompressedStream::compressed
            // answers with a null chunk and its callers skip.
            if (*chunk) {
                event.ready = std::make_shared<const RenderedEvent>(plain_event(**chunk));
            }
            return event;
        }
        if (std::holds_alternative<http::BodyEnd>(next)) {
            return http::BodyEnd{};
        }
        return http::ClientGone{};
    }

    std::unique_ptr<http::BodyStream> chunks_;
};

// Picks the counter for bytes after compression (`written`) or for the text before it; without
// metrics the tally gets a null counter.
metrics::ByteTally gzip_tally(const metrics::Metrics* metrics, bool written) {
    if (metrics == nullptr) {
        return metrics::ByteTally(nullptr);
    }
    return metrics::ByteTally(written ? metrics->event_written_bytes(metrics::Encoding::gzip)
                                      : metrics->event_text_bytes(metrics::Encoding::gzip));
}

}  // namespace

GzipCursor::GzipCursor() = default;
GzipCursor::~GzipCursor() = default;

http::Chunk GzipCursor::next(const RenderedEvent& event) {
    http::Chunk piece;
    // A shared piece refers back to the pieces before it, so it fits only a client that has just
    // received its predecessor, or at a keyframe. An attached cursor at sequence 41 takes 42 as
    // shared; if 44 comes next instead, it goes out in another form and the cursor waits for a
    // keyframe.
    if (event.shared && ((attached_ && event.sequence == sequence_ + 1) || event.keyframe)) {
        piece = event.shared;
        attached_ = true;
        sequence_ = event.sequence;
    } else {
        // Any other piece breaks the chain: deflate distances count back through the client's
        // output, so the next shared piece would point at the wrong bytes.
        attached_ = false;
        // The opening form already holds the gzip header; setting opened_ here keeps the code
        // below from adding a second one.
        if (!opened_ && event.opening) {
            piece = event.opening;
            opened_ = true;
        } else if (event.standalone) {
            piece = event.standalone;
        } else {
            piece = compress_here(*event.text);
        }
    }
    // The gzip trailer covers the uncompressed text of the whole body, so each event is counted
    // here whichever form was sent.
    crc_ = crc_append(crc_, event.crc, event.crc_length_op);
    length_ += event.text->size();
    if (!opened_) {
        opened_ = true;
        // Built in a new string, as the piece may be in use by other connections.
        std::string with_header(gzip_header);
        with_header += *piece;
        piece = make_chunk(std::move(with_header));
    }
    return piece;
}

http::Chunk GzipCursor::compress_here(const std::string& text) {
    // Created at the first event without a usable prepared form, so a connection that never meets
    // one holds no compressor.
    if (!own_) {
        own_ = std::make_unique<Deflater>();
    }
    // Reset for each text, since pieces made elsewhere may have gone out since the last one and
    // references to earlier output would no longer fit.
    own_->reset();
    std::string out;
    own_->compress(text, out);
    return make_chunk(std::move(out));
}

http::Chunk GzipCursor::finish() {
    // A body that ends before its first piece still gets the header here, so the client receives a
    // complete, empty gzip file.
    std::string out(opened_ ? "" : gzip_header);
    opened_ = true;
    // An empty final block with fixed codes: BFINAL 1, BTYPE 01, the
    // end-of-block code, padded to the byte.
    out += std::string_view("\x03\x00", 2);
    append_gzip_trailer(crc_, length_, out);
    return make_chunk(std::move(out));
}

CompressedStream::CompressedStream(std::unique_ptr<EventSource> events,
                                   const metrics::Metrics* metrics)
    : events_(std::move(events)),
      text_(gzip_tally(metrics, false)),
      written_(gzip_tally(metrics, true)) {}

CompressedStream::CompressedStream(std::unique_ptr<http::BodyStream> chunks,
                                   const metrics::Metrics* metrics)
    : CompressedStream(std::make_unique<ChunkEvents>(std::move(chunks)), metrics) {}

CompressedStream::~CompressedStream() = default;

asio::awaitable<http::Next<http::Chunk>> CompressedStream::next() {
    for (;;) {
        // The call that meets the end returns the trailer as an ordinary chunk; the end itself is
        // reported by the next call, without asking the source again.
        if (ended_) {
            co_return http::BodyEnd{};
        }
        http::Next<http::Chunk> out = compressed(co_await events_->next());
        if (auto* chunk = std::get_if<http::Chunk>(&out); chunk != nullptr && !*chunk) {
            continue;  // nothing to send for it
        }
        co_return out;
    }
}

std::shared_ptr<http::LoopFanout> CompressedStream::fanout() const {
    return events_->fanout();
}

// Does the work of next() without suspending: it skips events with nothing to send until a chunk,
// the end or a source with nothing ready stops it.
std::optional<http::Next<http::Chunk>> CompressedStream::poll() {
    while (!ended_) {
        std::optional<http::Next<StreamEvent>> next = events_->poll();
        if (!next) {
            return std::nullopt;
        }
        http::Next<http::Chunk> out = compressed(std::move(*next));
        if (auto* chunk = std::get_if<http::Chunk>(&out); chunk != nullptr && !*chunk) {
            continue;
        }
        return out;
    }
    return http::Next<http::Chunk>(http::BodyEnd{});
}

http::Next<http::Chunk> CompressedStream::compressed(http::Next<StreamEvent> next) {
    // A client that has gone gets no trailer, and nothing is counted for it.
    if (std::holds_alternative<http::ClientGone>(next)) {
        return http::ClientGone{};
    }
    http::Chunk out;
    if (std::holds_alternative<http::BodyEnd>(next)) {
        ended_ = true;
        out = cursor_.finish();
    } else {
        const StreamEvent& event = std::get<StreamEvent>(next);
        // rendered() is called only when the event has a ready or a lazy form to give.
        if (!event.ready && !event.lazy) {
            return http::Chunk();
        }
        const RenderedEvent& rendered = event.rendered();
        // Skipped before the cursor sees it, so an empty event changes neither the checksum nor
        // the cursor's place in the shared stream.
        if (!rendered.text || rendered.text->empty()) {
            return http::Chunk();
        }
        text_.add(rendered.text->size());
        out = cursor_.next(rendered);
    }
    // Includes the gzip header and trailer, which the text tally leaves out.
    written_.add(out->size());
    return out;
}

http::Handler compress_sse(http::Handler inner, const metrics::Metrics* metrics) {
    // Shared so that copies of the returned handler and the calls still running use one inner
    // handler. `metrics` is kept as a plain pointer and has to outlive them.
    auto shared = std::make_shared<const http::Handler>(std::move(inner));
    return [shared, metrics](http::Request request) {
        return compress(shared, metrics, std::move(request));
    };
}

}  // namespace live::compression
