// The readers every other test relies on: each is fed the same bytes whole
// and split at every position, and must make the same of them.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "test_support/chunked_body.hpp"
#include "test_support/gzip_decoder.hpp"
#include "test_support/response_reader.hpp"

namespace live::test {
namespace {

// What a ChunkedBody made of its input. The chunks are kept apart, not joined, so a test also sees
// where one ended and the next began.
struct Chunked {
    std::vector<std::string> chunks;
    std::size_t taken = 0;
    bool ended = false;
    bool failed = false;
};

// Feeds `wire` in two parts split at `split`.
Chunked read_chunked(std::string_view wire, std::size_t split) {
    ChunkedBody body;
    Chunked out;
    const auto sink = [&out](std::string_view data) { out.chunks.emplace_back(data); };
    out.taken = body.feed(wire.substr(0, split), sink);
    // The rest is offered only if the first part was taken whole. A smaller count means the body
    // stopped inside it, and taken then marks that place in the wire.
    if (out.taken == split) {
        out.taken += body.feed(wire.substr(split), sink);
    }
    out.ended = body.ended();
    out.failed = body.failed();
    return out;
}

TEST(ChunkedBodyTest, ReadsTheSameWhereverTheBytesAreSplit) {
    struct Case {
        const char* name;
        std::string wire;
        std::vector<std::string> chunks;
        bool ended;
        bool failed;
        std::size_t left;  // bytes of the wire not taken
    };
    const std::string big(300, 'x');
    // Sizes on the wire are hexadecimal: 1A is 26, and 12c is 256 + 32 + 12 = 300, the length of
    // big. In the case with bytes after the end, the 8 left are "HTTP/1.1".
    const std::vector<Case> cases = {
        {"two chunks and the end",
         "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         {"hello", " world"},
         true,
         false,
         0},
        {"upper-case size, extension",
         "1A;name=value\r\n" + std::string(26, 'a') + "\r\n0\r\n\r\n",
         {std::string(26, 'a')},
         true,
         false,
         0},
        {"trailer fields", "3\r\nabc\r\n0\r\nx-check: 1\r\n\r\n", {"abc"}, true, false, 0},
        {"what follows the end is not taken",
         "3\r\nabc\r\n0\r\n\r\nHTTP/1.1",
         {"abc"},
         true,
         false,
         8},
        {"not ended yet", "12c\r\n" + big + "\r\n", {big}, false, false, 0},
        {"no size", "\r\nabc\r\n", {}, false, true, 0},
        {"not hexadecimal", "g\r\nabc\r\n", {}, false, true, 0},
        {"bare line feed", "3\nabc\r\n", {}, false, true, 0},
        {"data longer than its size", "3\r\nabcd\r\n", {"abc"}, false, true, 0},
    };
    for (const Case& c : cases) {
        // Both ends are included: at 0 the first part is empty, and at the full size the second
        // is.
        for (std::size_t split = 0; split <= c.wire.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split));
            const Chunked out = read_chunked(c.wire, split);
            // The split may fall inside a chunk, so equal lists mean that the default delivery
            // holds a chunk back until it is whole. In the last case "abc" still comes out before
            // the failure.
            EXPECT_EQ(out.chunks, c.chunks);
            EXPECT_EQ(out.ended, c.ended);
            EXPECT_EQ(out.failed, c.failed);
            // After a failure the count is not compared; only the chunks and the two flags must
            // agree.
            if (!c.failed) {
                EXPECT_EQ(out.taken, c.wire.size() - c.left);
            }
        }
    }
}

TEST(ChunkedBodyTest, AsReceivedHandsOutEveryByteAtOnce) {
    ChunkedBody body(ChunkedBody::Delivery::as_received);
    std::string data;
    const auto sink = [&data](std::string_view piece) { data += piece; };
    // The size a announces 10 bytes and only 5 are here. They must come out now, where the default
    // delivery would wait for the other 5.
    body.feed("a\r\n01234", sink);
    EXPECT_EQ(data, "01234");
    body.feed("56789\r\n0\r\n\r\n", sink);
    EXPECT_EQ(data, "0123456789");
    EXPECT_TRUE(body.ended());
}

// A gzip member of the given pieces, each followed by a sync flush, then
// the end of the member: one output piece per input piece, and the trailer.
std::vector<std::string> gzip_pieces(const std::vector<std::string>& texts) {
    z_stream z{};
    // A window of 15 bits plus 16 asks zlib for a gzip header and trailer instead of its own
    // format.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<std::string> pieces;
    const auto run = [&](const std::string& text, int flush) {
        // deflate is called once per piece, so the buffer must hold all its output. The 1024 extra
        // bytes leave room for the header, flush marker and trailer, even when the text is empty.
        std::string out(text.size() + 1024, '\0');
        // The cast only satisfies the pointer type of next_in; deflate does not write to its
        // input.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        z.avail_in = static_cast<uInt>(text.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        out.resize(out.size() - z.avail_out);
        pieces.push_back(out);
    };
    for (const std::string& text : texts) {
        // A sync flush pushes out all input so far up to a byte boundary, so the piece can be
        // decoded without waiting for the next one.
        run(text, Z_SYNC_FLUSH);
    }
    // The end of the member becomes a piece of its own, so there is one piece more than there are
    // texts.
    run("", Z_FINISH);
    deflateEnd(&z);
    return pieces;
}

TEST(GzipDecoderTest, EachFlushedPieceDecodesOnArrivalAndTheTrailerEndsTheMember) {
    // The long run of one letter shrinks to a small piece, so the decoder must give out far more
    // bytes than it takes in.
    const std::vector<std::string> texts = {"event: initial\ndata: {}\n\n",
                                            std::string(100'000, 'u'), ": keep-alive\n\n"};
    const std::vector<std::string> pieces = gzip_pieces(texts);
    GzipDecoder decoder;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(decoder.decode(pieces[i]), texts[i]) << i;
        EXPECT_FALSE(decoder.ended());
    }
    // The last piece holds no text, and the result must be an empty string, not the empty optional
    // that stands for a failure.
    EXPECT_EQ(decoder.decode(pieces.back()), "");
    EXPECT_TRUE(decoder.ended());
    EXPECT_FALSE(decoder.failed());
}

TEST(GzipDecoderTest, RefusesWhatIsNotOneGzipMember) {
    const std::vector<std::string> pieces = gzip_pieces({"abc"});
    const std::string member = pieces[0] + pieces[1];
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string bad_crc = member;
    // A gzip member ends with 4 bytes of CRC and 4 of length, so the fifth byte from the end is
    // the last of the CRC. One flipped bit leaves the compressed data and the length intact.
    bad_crc[bad_crc.size() - 5] ^= 1;
    const Case cases[] = {
        {"not gzip", "plain text, no gzip header"},
        {"a bad CRC in the trailer", bad_crc},
        {"bytes after the member", member + "x"},
    };
    for (const Case& c : cases) {
        GzipDecoder decoder;
        EXPECT_FALSE(decoder.decode(c.bytes).has_value()) << c.name;
        EXPECT_TRUE(decoder.failed()) << c.name;
        EXPECT_FALSE(decoder.decode("").has_value()) << c.name << ": stays failed";
    }
}

TEST(ResponseReaderTest, ReadsPipelinedResponsesByTheirFraming) {
    const std::string wire =
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A:  b \r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        "HTTP/1.1 404 Not Found\r\ncontent-length: 4\r\n\r\ngone"
        "HTTP/1.1 204 No Content\r\n\r\n"
        "HTTP/1.0 200 OK\r\n\r\nuntil the close";
    struct Expected {
        int status;
        bool chunked;
        std::vector<std::string> pieces;
    };
    // Four entries for five heads: the 100 is an interim answer, which the first reader skips on
    // its way to the 200.
    const std::vector<Expected> expected = {{200, true, {"abc"}},
                                            {404, false, {"gone"}},
                                            {204, false, {}},
                                            {200, false, {"until the close"}}};
    // Shared by all the readers: each must stop exactly at its own end, or the next would start in
    // the wrong place.
    std::string_view rest = wire;
    for (const Expected& e : expected) {
        ResponseReader reader;
        std::vector<std::string> pieces;
        // Byte by byte: the hardest way for the reader.
        while (!rest.empty() && !reader.complete()) {
            rest.remove_prefix(reader.feed(rest.substr(0, 1), [&pieces](std::string_view piece) {
                if (pieces.empty() || !piece.empty()) {
                    pieces.emplace_back(piece);
                }
            }));
        }
        // True only for the last response, which has neither a length nor chunks and needs the
        // close to complete.
        if (rest.empty()) {
            reader.connection_closed();
        }
        ASSERT_TRUE(reader.complete()) << e.status;
        EXPECT_EQ(reader.head().status, e.status);
        EXPECT_EQ(reader.chunked(), e.chunked);
        // A chunk is handed out whole even when fed byte by byte, so its pieces can be compared.
        // The other bodies come in the pieces they were fed in: "gone" arrives as four.
        if (e.status == 200 && e.chunked) {
            EXPECT_EQ(reader.head().header("x-a"), "b");
            EXPECT_EQ(pieces, e.pieces);
        }
    }
    EXPECT_TRUE(rest.empty());
}

TEST(ResponseReaderTest, ARequestForTheHeadGetsNoBody) {
    ResponseReader::Options options;
    options.head_request = true;
    ResponseReader reader(options);
    const std::string wire = "HTTP/1.1 200 OK\r\ncontent-length: 11\r\n\r\nHTTP/1.1";
    EXPECT_EQ(reader.feed(wire, [](std::string_view) { ADD_FAILURE() << "a body"; }), 39u);
    EXPECT_TRUE(reader.complete());
}

TEST(ResponseReaderTest, RefusesWhatIsNoResponse) {
    // Each input fails at a different check: the protocol name, the digits of the status, a line
    // without a colon, and the number in content-length.
    for (const char* wire : {"SSH-2.0-OpenSSH\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n",
                             "HTTP/1.1 200 OK\r\nno colon\r\n\r\n",
                             "HTTP/1.1 200 OK\r\ncontent-length: ten\r\n\r\n"}) {
        ResponseReader reader;
        reader.feed(wire, [](std::string_view) {});
        EXPECT_TRUE(reader.failed()) << wire;
    }
}

}  // namespace
}  // namespace live::test
