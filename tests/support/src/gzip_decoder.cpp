/*
 * Inflates one gzip member piece by piece with zlib and passes the text to a sink in blocks of at
 * most 16 KiB. The zlib state lives in Stream between calls, so the input may be cut anywhere.
 * decode is feed with a sink that collects into a string.
 */
#include "test_support/gzip_decoder.hpp"

#include <zlib.h>

#include <array>
#include <new>

namespace live::test {

struct GzipDecoder::Stream {
    z_stream z{};
    Stream() {
        // 16 + 15: a gzip wrapper around a deflate stream with a 32 KiB window.
        if (inflateInit2(&z, 16 + 15) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~Stream() { inflateEnd(&z); }
    // zlib's internal state points back to its z_stream, so the struct must stay at one address.
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
};

GzipDecoder::GzipDecoder() : stream_(std::make_unique<Stream>()) {}
GzipDecoder::~GzipDecoder() = default;

bool GzipDecoder::fail(std::string reason) {
    error_ = std::move(reason);
    return false;
}

bool GzipDecoder::feed(std::string_view bytes, const Sink& sink) {
    if (failed()) {
        return false;
    }
    if (bytes.empty()) {
        return true;
    }
    if (ended_) {
        return fail("bytes after the end of the gzip member");
    }
    z_stream& z = stream_->z;
    // zlib declares the input pointer without const, but inflate only reads through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    std::array<char, 16 * 1024> out;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        // Z_SYNC_FLUSH makes inflate give out as much text as the input so far allows.
        const int result = inflate(&z, Z_SYNC_FLUSH);
        const std::size_t produced = out.size() - z.avail_out;
        if (produced > 0) {
            sink(std::string_view(out.data(), produced));
        }
        if (result == Z_STREAM_END) {
            ended_ = true;
            return z.avail_in == 0 || fail("bytes after the end of the gzip member");
        }
        // Reached when the text filled the buffer exactly, say 16384 bytes, and the extra round
        // found nothing more to do.
        if (result == Z_BUF_ERROR) {
            return true;  // no progress possible: everything fed has been decoded
        }
        if (result != Z_OK) {
            return fail(std::string("inflate: ") + (z.msg != nullptr ? z.msg : "failed"));
        }
        // Room left in the buffer shows that no text is pending. A full buffer may hide more, so
        // the loop goes round again.
        if (z.avail_in == 0 && z.avail_out != 0) {
            return true;
        }
    }
}

// Returns only the text gained from these bytes, which may be empty. On failure the text decoded
// by this call is dropped.
std::optional<std::string> GzipDecoder::decode(std::string_view bytes) {
    std::string text;
    if (!feed(bytes, [&text](std::string_view piece) { text.append(piece); })) {
        return std::nullopt;
    }
    return text;
}

}  // namespace live::test
