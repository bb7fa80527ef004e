/*
 * Checks when an event stream is gzipped and that each compressed chunk can be decoded as soon as
 * it arrives. The first tests wrap a canned handler in the compression layer, so that content
 * type, encoding and chunks are chosen by the test; the later ones send requests through the whole
 * service over a hand-fed state. Answers are obtained first and their bodies pulled afterwards,
 * chunk by chunk. One decoder has to follow a body from its first chunk, because the chunks
 * together form a single gzip member.
 */
#include <gtest/gtest.h>

#include "compression/compress_sse.hpp"
#include "cors.hpp"
#include "routes/routes.hpp"
#include "service_fixture.hpp"
#include "test_support/chunks_body.hpp"
#include "test_support/gzip_decoder.hpp"

namespace live {
namespace {

using namespace live::test;

http::Handler answering(std::string content_type, std::vector<std::string> chunks,
                        std::optional<std::string> encoding = std::nullopt) {
    // The outer lambda is no coroutine: it only passes its captures on as arguments. The inner one
    // captures nothing and takes them by value, so the coroutine frame owns its copies and stays
    // valid even if the handler object is gone when it resumes.
    return [=](http::Request) -> asio::awaitable<http::Response> {
        return [](std::string content_type, std::vector<std::string> chunks,
                  std::optional<std::string> encoding) -> asio::awaitable<http::Response> {
            http::Response response(200);
            response.headers.set("content-type", content_type);
            // A value set beforehand shows whether the layer replaces vary or leaves it as it was.
            response.headers.set("vary", "origin");
            if (encoding) {
                response.headers.set("content-encoding", *encoding);
            }
            response.body = chunks_body(chunks);
            co_return response;
        }(content_type, chunks, encoding);
    };
}

// Each element becomes a header field of its own, so {"deflate", "gzip"} is two fields while
// "deflate, gzip" would be one. The io_context ends with this call, so the body must be readable
// without it.
http::Response ask(http::Handler handler, std::vector<std::string> accept_encodings) {
    http::Request request("GET", "/api/sse");
    for (const auto& value : accept_encodings) {
        request.headers.add("accept-encoding", value);
    }
    asio::io_context io;
    return *run(io, call(std::move(handler), std::move(request)));
}

std::vector<std::string> read_all(http::Response& response) {
    asio::io_context io;
    std::vector<std::string> chunks;
    for (;;) {
        auto next = run(io, pull(response.body.stream()));
        // The end of the body, a departed client and a timeout all stop the loop alike; a caller
        // that cares has to check the number of chunks.
        if (!next || !std::holds_alternative<http::Chunk>(*next)) {
            return chunks;
        }
        chunks.push_back(*std::get<http::Chunk>(*next));
    }
}

TEST(CompressionTest, CompressesOnlyEventStreamsForClientsThatAcceptGzip) {
    struct Case {
        std::vector<std::string> accept_encoding;
        std::string content_type;
        std::optional<std::string> encoding;
        bool compressed;
    };
    // The header is matched as plain text: "gzip;q=0" and "x-gzip" count, "GZIP" does not. Only
    // the first field is looked at, and a value with a non-ASCII byte or 0x7f is ignored, though a
    // tab is fine. The content type must match exactly, without parameters, and an answer that
    // already has an encoding is left alone.
    const Case cases[] = {
        {{"gzip"}, "text/event-stream", std::nullopt, true},
        {{"gzip, deflate, br"}, "text/event-stream", std::nullopt, true},
        {{"gzip;q=0"}, "text/event-stream", std::nullopt, true},
        {{"x-gzip"}, "text/event-stream", std::nullopt, true},
        {{"br,\tgzip"}, "text/event-stream", std::nullopt, true},
        {{"deflate"}, "text/event-stream", std::nullopt, false},
        {{"GZIP"}, "text/event-stream", std::nullopt, false},
        {{"Gzip"}, "text/event-stream", std::nullopt, false},
        {{}, "text/event-stream", std::nullopt, false},
        {{""}, "text/event-stream", std::nullopt, false},
        {{"gzip\xc3\xa9"}, "text/event-stream", std::nullopt, false},
        {{"gzip\x7f"}, "text/event-stream", std::nullopt, false},
        {{"deflate", "gzip"}, "text/event-stream", std::nullopt, false},
        {{"gzip", "deflate"}, "text/event-stream", std::nullopt, true},
        {{"gzip"}, "text/event-stream; charset=utf-8", std::nullopt, false},
        {{"gzip"}, "Text/Event-Stream", std::nullopt, false},
        {{"gzip"}, "application/json", std::nullopt, false},
        {{"gzip"}, "text/event-stream", "identity", false},
    };
    for (const auto& c : cases) {
        auto handler = compression::compress_sse(answering(c.content_type, {"a"}, c.encoding));
        http::Response response = ask(handler, c.accept_encoding);
        const std::string label =
            c.content_type + " / " + (c.accept_encoding.empty() ? "(none)" : c.accept_encoding[0]);
        // Comparing with "gzip" covers both a missing header and the "identity" case, which must
        // stay uncompressed.
        EXPECT_EQ(response.headers.find("content-encoding") == "gzip", c.compressed) << label;
        EXPECT_EQ(response.headers.find("vary"), c.compressed ? "accept-encoding" : "origin")
            << label;
        EXPECT_EQ(response.headers.find("content-type"), c.content_type) << label;
        EXPECT_EQ(response.status, 200u);
        std::vector<std::string> chunks = read_all(response);
        if (!c.compressed) {
            // An answer that is passed through keeps its chunks as they were; decoding the
            // compressed ones is left to the next test.
            EXPECT_EQ(chunks, std::vector<std::string>{"a"}) << label;
        }
    }
}

TEST(CompressionTest, EveryChunkDecodesOnArrival) {
    // The last event repeats the second, so it may be encoded as a reference to earlier data, and
    // the long one exceeds deflate's 32 KiB window between them.
    const std::vector<std::string> events = {
        "event: initial\ndata: {\"a\":1}\n\n",
        "event: update\ndata: {\"a\":2}\n\n",
        ": keep-alive-text\n\n",
        std::string(100000, 'x'),
        "event: update\ndata: {\"a\":2}\n\n",
    };
    auto handler = compression::compress_sse(answering("text/event-stream", events));
    http::Response response = ask(handler, {"gzip"});
    std::vector<std::string> chunks = read_all(response);
    ASSERT_EQ(chunks.size(), events.size() + 1);  // and the end of the gzip member
    // The length is given because the bytes include zeros, at the first of which a plain C string
    // would end.
    const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    EXPECT_EQ(chunks[0].substr(0, 10), header);
    // The decoder is kept for all chunks, since later ones can refer back to text in earlier ones.
    GzipDecoder decoder;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Equality per chunk, not just over the whole body, proves that no part of an event is
        // held back until the next one.
        EXPECT_EQ(decoder.decode(chunks[i]), events[i]) << i;
        // A sync flush ends every chunk.
        EXPECT_EQ(chunks[i].substr(chunks[i].size() - 4), std::string("\0\0\xff\xff", 4));
    }
    // The closing chunk carries no event text, only what completes the member.
    EXPECT_EQ(decoder.decode(chunks.back()), "");
    EXPECT_TRUE(decoder.ended());  // the trailer's CRC and length check out
}

TEST(CompressionTest, HealthAndDriversAndErrorAnswersPassUncompressed) {
    TestFeed feed(R"({"driverList":{"1":{}}})");
    auto& app = feed.app;
    auto service = routes::make_service(app, cors_policy_from("http://a.test").value());
    // Every request asks for gzip, so only the kind of answer can keep it uncompressed; the last
    // two use the stream's own path with methods that do not open a stream.
    for (auto [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/health"},
                                                          {"GET", "/api/drivers"},
                                                          {"GET", "/nowhere"},
                                                          {"POST", "/api/sse"},
                                                          {"OPTIONS", "/api/sse"}}) {
        http::Request request(method, target);
        request.headers.add("accept-encoding", "gzip");
        asio::io_context io;
        auto response = run(io, call(service, std::move(request)));
        ASSERT_TRUE(response);
        EXPECT_FALSE(response->headers.contains("content-encoding")) << method << " " << target;
        EXPECT_NE(response->headers.find("vary"), "accept-encoding") << method << " " << target;
    }
}

TEST(CompressionTest, TheLiveStreamIsCompressedThroughTheWholeChain) {
    TestFeed feed(R"({"a":1})");
    auto& app = feed.app;
    auto service = routes::make_service(app, cors_policy_from("http://a.test").value());
    http::Request request("GET", "/api/sse");
    request.headers.add("accept-encoding", "gzip, deflate, br");
    request.headers.add("origin", "http://a.test");
    asio::io_context io;
    auto response = run(io, call(service, std::move(request)));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->headers.find("content-encoding"), "gzip");
    // Compression replaces the vary list that uncompressed answers of this service carry, while
    // the CORS origin header survives.
    EXPECT_EQ(response->headers.find("vary"), "accept-encoding");
    EXPECT_EQ(response->headers.find("access-control-allow-origin"), "http://a.test");
    GzipDecoder decoder;
    auto first = run(io, pull(response->body.stream()));
    ASSERT_TRUE(first && std::holds_alternative<http::Chunk>(*first));
    EXPECT_EQ(decoder.decode(*std::get<http::Chunk>(*first)),
              "event: initial\ndata: {\"a\":1}\n\n");
    // Published only after the first chunk was read, so the second chunk must continue the same
    // member and decode without waiting for further events.
    feed.publish(updates({{"a", "2"}}));
    auto second = run(io, pull(response->body.stream()));
    ASSERT_TRUE(second && std::holds_alternative<http::Chunk>(*second));
    EXPECT_EQ(decoder.decode(*std::get<http::Chunk>(*second)),
              "event: update\ndata: {\"a\":2}\n\n");
}

}  // namespace
}  // namespace live
