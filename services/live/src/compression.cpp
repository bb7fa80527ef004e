#include "compression.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <zlib.h>

namespace live::compression {

namespace asio = boost::asio;

namespace {

// RFC 1952 member header: deflate, no flags, no modification time, no extra
// flags (level 6 is neither the fastest nor the best), operating system not
// stated.
constexpr std::array<char, 10> gzip_header = {'\x1f', '\x8b', '\x08', '\x00', '\x00',
                                              '\x00', '\x00', '\x00', '\x00', '\xff'};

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

}  // namespace

// A raw deflate stream (the gzip header and trailer are written here) with
// the running CRC-32 and length of its input for the trailer.
struct CompressedStream::Encoder {
    z_stream z{};
    uLong crc = crc32(0, nullptr, 0);
    uLong length = 0;
    bool header_sent = false;

    Encoder() {
        if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~Encoder() { deflateEnd(&z); }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Compresses input and flushes; the output holds everything needed to
    // decode all input so far.
    std::string compress(std::string_view input, int flush) {
        std::string out;
        if (!header_sent) {
            out.assign(gzip_header.begin(), gzip_header.end());
            header_sent = true;
        }
        if (!input.empty()) {  // crc32 with a null buffer would restart the checksum
            crc = crc32(crc, reinterpret_cast<const Bytef*>(input.data()),
                        static_cast<uInt>(input.size()));
            length += input.size();
        }
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        z.avail_in = static_cast<uInt>(input.size());
        std::size_t room = deflateBound(&z, z.avail_in) + 16;
        for (;;) {
            const std::size_t used = out.size();
            out.resize(used + room);
            z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
            z.avail_out = static_cast<uInt>(room);
            deflate(&z, flush);  // cannot fail on a valid stream writing to memory
            out.resize(out.size() - z.avail_out);
            if (z.avail_out != 0) {
                break;
            }
            room *= 2;
        }
        return out;
    }

    std::string finish() {
        std::string out = compress({}, Z_FINISH);
        for (uLong v : {crc, length}) {
            for (int i = 0; i < 4; ++i) {
                out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
            }
        }
        return out;
    }
};

CompressedStream::CompressedStream(std::unique_ptr<http::BodyStream> inner)
    : inner_(std::move(inner)), compression_(std::make_unique<Encoder>()) {}

CompressedStream::~CompressedStream() = default;

asio::awaitable<std::optional<http::Chunk>> CompressedStream::next() {
    if (ended_) {
        co_return std::nullopt;
    }
    for (;;) {
        std::optional<http::Chunk> chunk = co_await inner_->next();
        if (!chunk) {
            ended_ = true;
            co_return std::make_shared<const std::string>(compression_->finish());
        }
        if (!*chunk || (*chunk)->empty()) {
            continue;
        }
        co_return std::make_shared<const std::string>(
            compression_->compress(**chunk, Z_SYNC_FLUSH));
    }
}

http::Handler compress_sse(http::Handler inner) {
    auto shared = std::make_shared<const http::Handler>(std::move(inner));
    return [shared](http::Request request) { return compress(shared, std::move(request)); };
}

}  // namespace live::compression
