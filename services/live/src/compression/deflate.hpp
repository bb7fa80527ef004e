// Raw deflate (RFC 1951) at level 6 with a sync flush after every piece, and
// the gzip framing (RFC 1952) around it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <zlib.h>

namespace live::compression {

// The 10-byte member header: deflate, no flags, no modification time, no
// extra flags (level 6 is neither the fastest nor the best), operating system
// not stated.
inline constexpr std::string_view gzip_header{"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10};

// One raw deflate stream. Every piece it compresses is followed by a sync
// flush: the output ends on a byte boundary with an empty stored block, and a
// decoder that has read it can decode all input so far. A piece compressed
// right after reset() references nothing before it, so it can follow any
// output that ended on such a flush, of this stream or of another.
class Deflater {
  public:
    Deflater();
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Appends the compressed, flushed piece to out.
    void compress(std::string_view piece, std::string& out);
    // Ends the stream: a final block, to be followed by the gzip trailer.
    void finish(std::string& out);
    // Forgets everything compressed so far.
    void reset();

  private:
    void run(std::string_view input, int flush, std::string& out);
    z_stream z_{};
};

// The gzip trailer for the uncompressed text's CRC-32 and length.
void append_gzip_trailer(std::uint32_t crc, std::uint64_t length, std::string& out);

[[nodiscard]] inline std::uint32_t crc_of(std::string_view text) {
    return static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0),
                                            reinterpret_cast<const Bytef*>(text.data()),
                                            static_cast<uInt>(text.size())));
}

// The operator that appends `length` bytes to a CRC-32 (crc32_combine_gen):
// crc32_combine_op with it costs a fraction of crc32_combine.
[[nodiscard]] inline std::uint32_t crc_length_op(std::size_t length) {
    return static_cast<std::uint32_t>(crc32_combine_gen(static_cast<z_off_t>(length)));
}

// The CRC-32 of a text followed by another of CRC `second`, whose length's
// operator is `length_op`.
[[nodiscard]] inline std::uint32_t crc_append(std::uint32_t first, std::uint32_t second,
                                              std::uint32_t length_op) {
    return static_cast<std::uint32_t>(crc32_combine_op(first, second, length_op));
}

}  // namespace live::compression
