// The input split at every NUL byte gives the chunks of an event stream
// (empty pieces become empty chunks and null chunks in turn). The stream is
// answered through compress_sse to a request that accepts gzip; the gzip body
// is inflated chunk by chunk: every chunk must decode on arrival to exactly
// the next non-empty input chunk, and the last one must end the gzip member
// (zlib checks its CRC-32 and length).
#include <zlib.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "compression/compress_sse.hpp"
#include "fuzz_support.hpp"
#include "http/body_stream.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace {

namespace asio = boost::asio;
namespace http = live::http;

class ScriptedChunks final : public http::BodyStream {
  public:
    explicit ScriptedChunks(std::vector<http::Chunk> chunks) : chunks_(std::move(chunks)) {}

    asio::awaitable<http::Next<http::Chunk>> next() override {
        if (next_ == chunks_.size()) {
            co_return http::BodyEnd{};
        }
        co_return chunks_[next_++];
    }

  private:
    std::vector<http::Chunk> chunks_;
    std::size_t next_ = 0;
};

asio::awaitable<http::Response> answer_event_stream(std::vector<http::Chunk> chunks) {
    http::Response response(200);
    response.headers.set("content-type", "text/event-stream");
    response.body =
        std::unique_ptr<http::BodyStream>(std::make_unique<ScriptedChunks>(std::move(chunks)));
    co_return response;
}

// Asks the handler and reads the whole body; no chunk is empty.
asio::awaitable<std::vector<std::string>> read_body(http::Handler handler) {
    http::Request request("GET", "/api/sse");
    request.headers.add("accept-encoding", "gzip");
    http::Response response = co_await handler(std::move(request));
    fuzz::check(response.headers.find("content-encoding") == "gzip", "stream not compressed");
    fuzz::check(response.body.is_stream(), "compressed body is no stream");
    std::unique_ptr<http::BodyStream> body = response.body.take_stream();
    std::vector<std::string> out;
    for (;;) {
        http::Next<http::Chunk> next = co_await body->next();
        if (!std::holds_alternative<http::Chunk>(next)) {
            break;
        }
        const http::Chunk& chunk = std::get<http::Chunk>(next);
        fuzz::check(chunk && !chunk->empty(), "compressed stream yields an empty chunk");
        out.push_back(*chunk);
    }
    co_return out;
}

class Inflater {
  public:
    Inflater() {
        if (inflateInit2(&z_, 16 + 15) != Z_OK) {
            fuzz::fail("inflateInit2");
        }
    }
    ~Inflater() { inflateEnd(&z_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Everything that chunk lets decode.
    std::string feed(const std::string& chunk) {
        std::string out;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        z_.avail_in = static_cast<uInt>(chunk.size());
        char buffer[4096];
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buffer);
            z_.avail_out = sizeof buffer;
            status_ = inflate(&z_, Z_SYNC_FLUSH);
            fuzz::check(status_ == Z_OK || status_ == Z_STREAM_END || status_ == Z_BUF_ERROR,
                        "gzip stream does not inflate");
            out.append(buffer, sizeof buffer - z_.avail_out);
        } while (z_.avail_out == 0 && status_ != Z_STREAM_END);
        fuzz::check(z_.avail_in == 0, "bytes after the end of the gzip member");
        return out;
    }

    [[nodiscard]] bool ended() const noexcept { return status_ == Z_STREAM_END; }

  private:
    z_stream z_{};
    int status_ = Z_OK;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<http::Chunk> chunks;
    std::vector<std::string> expected;
    bool null_next = false;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        const std::string_view piece = input.substr(start, end - start);
        if (piece.empty()) {
            chunks.push_back(null_next ? nullptr : std::make_shared<const std::string>());
            null_next = !null_next;
        } else {
            chunks.push_back(std::make_shared<const std::string>(piece));
            expected.emplace_back(piece);
        }
        if (end == input.size()) {
            break;
        }
        start = end + 1;
    }

    // A plain lambda that starts a named coroutine: nothing it captures is
    // needed once the coroutine has its own copy.
    http::Handler inner = [chunks](http::Request) { return answer_event_stream(chunks); };
    http::Handler handler = live::compression::compress_sse(std::move(inner));

    asio::io_context io;
    std::optional<std::vector<std::string>> body;
    asio::co_spawn(io, read_body(std::move(handler)),
                   [&body](const std::exception_ptr& error, std::vector<std::string> out) {
                       if (error) {
                           fuzz::fail("reading the compressed stream threw");
                       }
                       body = std::move(out);
                   });
    io.run();
    fuzz::check(body.has_value(), "compressed stream did not end");

    // One output chunk per non-empty input chunk, and the end of the member.
    fuzz::check(body->size() == expected.size() + 1, "one compressed chunk per event expected");
    Inflater inflater;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        fuzz::check(inflater.feed((*body)[i]) == expected[i], "chunk does not decode on arrival");
        fuzz::check(!inflater.ended(), "gzip member ended early");
    }
    fuzz::check(inflater.feed(body->back()).empty(), "end of the stream holds data");
    fuzz::check(inflater.ended(), "gzip member not complete");
    return 0;
}
