#include "compression/deflate.hpp"

#include <new>

namespace live::compression {

Deflater::Deflater() {
    // windowBits -15: raw deflate with a 32 KiB window; the gzip framing is
    // written by the callers, who share compressed pieces between streams.
    if (deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
}

Deflater::~Deflater() {
    deflateEnd(&z_);
}

void Deflater::reset() {
    deflateReset(&z_);
}

void Deflater::compress(std::string_view piece, std::string& out) {
    run(piece, Z_SYNC_FLUSH, out);
}

void Deflater::finish(std::string& out) {
    run({}, Z_FINISH, out);
}

void Deflater::run(std::string_view input, int flush, std::string& out) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    std::size_t room = deflateBound(&z_, z_.avail_in) + 16;
    for (;;) {
        const std::size_t used = out.size();
        out.resize(used + room);
        z_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z_.avail_out = static_cast<uInt>(room);
        // With input and output in memory and a valid stream, deflate cannot
        // fail: it only stops when the output is full.
        deflate(&z_, flush);
        out.resize(out.size() - z_.avail_out);
        if (z_.avail_out != 0) {
            return;
        }
        room *= 2;
    }
}

void append_gzip_trailer(std::uint32_t crc, std::uint64_t length, std::string& out) {
    const std::uint32_t size = static_cast<std::uint32_t>(length);  // modulo 2^32
    for (std::uint32_t v : {crc, size}) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
    }
}

}  // namespace live::compression
