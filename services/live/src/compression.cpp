/*
 * Serves qualifying event streams as gzip. compress runs the inner handler and puts a
 * CompressedStream around the body; its next pulls chunks from that body, and State::pick turns
 * each one into the piece this response sends. State links the calls: whether the header is out,
 * the place in the shared stream, and the CRC and length that finish writes into the trailer.
 * Those two must cover exactly the text sent, so a chunk reaches the client only through pick.
 */
#include "compression.hpp"

#include <algorithm>
#include <string>

#include "deflate.hpp"

namespace live::compression {

namespace asio = boost::asio;

namespace {

// One byte outside tab and printable ASCII rejects the whole value, even if it contains "gzip".
// The search is a case-sensitive substring match: "br, gzip" passes, "GZIP" does not.
bool accepts_gzip(std::string_view accept_encoding) {
    const bool visible = std::all_of(accept_encoding.begin(), accept_encoding.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
    });
    return visible && accept_encoding.find("gzip") != std::string_view::npos;
}

bool qualifies(const std::optional<std::string>& accept_encoding, const http::Response& response) {
    return accept_encoding && response.headers.find("content-type") == "text/event-stream" &&
           !response.headers.contains("content-encoding") && accepts_gzip(*accept_encoding);
}

// Complete bytes as a body of one chunk.
class OneChunk final : public http::BodyStream {
  public:
    explicit OneChunk(std::string bytes)
        : chunk_(std::make_shared<const std::string>(std::move(bytes))) {}
    asio::awaitable<std::optional<http::Chunk>> next() override {
        if (!chunk_) {
            co_return std::nullopt;
        }
        co_return std::exchange(chunk_, nullptr);
    }

  private:
    http::Chunk chunk_;
};

asio::awaitable<http::Response> compress(std::shared_ptr<const http::Handler> inner,
                                         http::Request request) {
    // Copied before the call, because the request is moved into the inner handler and the decision
    // has to wait for its response.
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
    response.body = http::Body(
        std::unique_ptr<http::BodyStream>(std::make_unique<CompressedStream>(std::move(body))));
    response.headers.set("content-encoding", "gzip");
    response.headers.set("vary", "accept-encoding");
    co_return response;
}

http::Chunk make_chunk(std::string bytes) {
    return std::make_shared<const std::string>(std::move(bytes));
}

}  // namespace

// What one compressed response has sent so far.
struct CompressedStream::State {
    bool opened = false;    // the gzip header is out
    bool attached = false;  // the last piece sent was from the shared stream
    bool ended = false;
    std::uint64_t sequence = 0;  // of that shared piece
    // CRC-32 and length of the text sent, for the trailer.
    std::uint32_t crc = 0;
    std::uint64_t length = 0;
    // Only for chunks that come without compressed forms.
    std::unique_ptr<Deflater> own;

    http::Chunk pick(const PrecompressedChunk& chunk) {
        http::Chunk piece;
        // After shared piece 41, piece 42 continues it. If 44 comes instead, the response detaches
        // and takes no shared piece, not even 45, until a keyframe. Shared pieces refer back by
        // distance into the bytes decoded just before them, so a gap or a foreign piece in between
        // would corrupt the text.
        if (chunk.shared && ((attached && chunk.sequence == sequence + 1) || chunk.keyframe)) {
            piece = chunk.shared;
            attached = true;
            sequence = chunk.sequence;
        } else {
            attached = false;
            if (!opened && chunk.opening) {
                piece = chunk.opening;
                // opening already begins with the gzip header; marking it here keeps the step
                // below from adding a second one.
                opened = true;
            } else if (chunk.standalone) {
                piece = chunk.standalone;
            } else {
                piece = compress_here(*chunk.text);
            }
        }
        crc = static_cast<std::uint32_t>(
            crc32_combine(crc, chunk.crc, static_cast<z_off_t>(chunk.text->size())));
        length += chunk.text->size();
        // A first piece without a header, such as a keyframe, is copied behind one into a new
        // chunk: the prepared piece is immutable and may serve other responses too.
        if (!opened) {
            opened = true;
            std::string with_header(gzip_header);
            with_header += *piece;
            piece = make_chunk(std::move(with_header));
        }
        return piece;
    }

    // A standalone piece, compressed for this response alone.
    http::Chunk compress_here(const std::string& text) {
        if (!own) {
            own = std::make_unique<Deflater>();
        }
        own->reset();
        std::string out;
        own->compress(text, out);
        return make_chunk(std::move(out));
    }

    http::Chunk finish() {
        ended = true;
        // A body that sent no text still becomes a complete gzip member: 10 bytes of header, 2 of
        // final block, 8 of trailer.
        std::string out(opened ? "" : gzip_header);
        // An empty final block with fixed codes: BFINAL 1, BTYPE 01, the
        // end-of-block code, padded to the byte.
        out += std::string_view("\x03\x00", 2);
        append_gzip_trailer(crc, length, out);
        return make_chunk(std::move(out));
    }
};

CompressedStream::CompressedStream(std::unique_ptr<http::BodyStream> inner)
    : inner_(std::move(inner)),
      precompressed_(dynamic_cast<PrecompressedStream*>(inner_.get())),
      state_(std::make_unique<State>()) {}

CompressedStream::~CompressedStream() = default;

asio::awaitable<std::optional<http::Chunk>> CompressedStream::next() {
    if (state_->ended) {
        co_return std::nullopt;
    }
    for (;;) {
        std::optional<PrecompressedChunk> chunk;
        if (precompressed_ != nullptr) {
            chunk = co_await precompressed_->next_precompressed();
        } else if (std::optional<http::Chunk> plain = co_await inner_->next()) {
            chunk.emplace();
            chunk->text = std::move(*plain);
            if (chunk->text) {
                chunk->crc = crc_of(*chunk->text);
            }
        }
        if (!chunk) {
            // The end of the inner body yields one more chunk, the closing bytes; the call after
            // it reports the end.
            co_return state_->finish();
        }
        // pick dereferences text, so a null one must stop here. An empty one adds nothing to the
        // CRC or length.
        if (!chunk->text || chunk->text->empty()) {
            continue;
        }
        co_return state_->pick(*chunk);
    }
}

http::Handler compress_sse(http::Handler inner) {
    auto shared = std::make_shared<const http::Handler>(std::move(inner));
    // Each call passes its own copy of the pointer into the coroutine, so a request in progress
    // keeps the handler alive.
    return [shared](http::Request request) { return compress(shared, std::move(request)); };
}

}  // namespace live::compression
