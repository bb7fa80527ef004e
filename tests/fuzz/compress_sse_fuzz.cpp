// The input split at every NUL byte gives the chunks of an event stream
// (empty pieces become empty chunks and null chunks in turn). The stream is
// answered through compress_sse to a request that accepts gzip; the gzip body
// is inflated chunk by chunk: every chunk must decode on arrival to exactly
// the next non-empty input chunk, and the last one must end the gzip member
// (zlib checks its CRC-32 and length).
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
#include "test_support/chunks_body.hpp"
#include "test_support/gzip_decoder.hpp"

namespace {

namespace asio = boost::asio;
namespace http = live::http;

asio::awaitable<http::Response> answer_event_stream(std::vector<http::Chunk> chunks) {
    http::Response response(200);
    response.headers.set("content-type", "text/event-stream");
    response.body = live::test::chunks_body(std::move(chunks));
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

// The text that one chunk of the gzip body decodes to.
std::string inflate_chunk(live::test::GzipDecoder& decoder, const std::string& chunk) {
    std::optional<std::string> text = decoder.decode(chunk);
    if (!text) {
        fuzz::fail(decoder.error().c_str());
    }
    return std::move(*text);
}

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
    live::test::GzipDecoder decoder;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        fuzz::check(inflate_chunk(decoder, (*body)[i]) == expected[i],
                    "chunk does not decode on arrival");
        fuzz::check(!decoder.ended(), "gzip member ended early");
    }
    fuzz::check(inflate_chunk(decoder, body->back()).empty(), "end of the stream holds data");
    fuzz::check(decoder.ended(), "gzip member not complete");
    return 0;
}
