// One body chunk as it goes on an HTTP/1.1 connection: the chunk-size line,
// the bytes, the line end (or the bytes alone when the body is not chunked),
// as three buffers of one vectored write.
#pragma once

#include <array>
#include <cstddef>

#include <boost/asio/buffer.hpp>

#include "http/body_stream.hpp"

namespace live::http::http1 {

// Writes the chunk-size line of a chunk of `size` bytes (hex digits, CRLF)
// into `line`; returns its length. Done for every connection and event, so
// by hand rather than through printf.
inline std::size_t chunk_size_line(std::size_t size, std::array<char, 20>& line) {
    static constexpr char digits[] = "0123456789abcdef";
    std::array<char, 16> reversed{};
    std::size_t count = 0;
    do {
        reversed[count++] = digits[size & 0xf];
        size >>= 4;
    } while (size != 0);
    for (std::size_t i = 0; i < count; ++i) {
        line[i] = reversed[count - 1 - i];
    }
    line[count] = '\r';
    line[count + 1] = '\n';
    return count + 2;
}

class ChunkBytes {
  public:
    ChunkBytes(Chunk chunk, bool chunked) : chunk_(std::move(chunk)) {
        if (chunked) {
            size_length_ = chunk_size_line(chunk_->size(), size_line_);
            end_length_ = 2;
        }
    }
    ChunkBytes(ChunkBytes&&) noexcept = default;
    ChunkBytes& operator=(ChunkBytes&&) noexcept = default;

    [[nodiscard]] std::array<boost::asio::const_buffer, 3> buffers() const {
        return {boost::asio::buffer(size_line_.data(), size_length_), boost::asio::buffer(*chunk_),
                boost::asio::buffer("\r\n", end_length_)};
    }
    [[nodiscard]] std::size_t size() const { return size_length_ + chunk_->size() + end_length_; }

  private:
    Chunk chunk_;
    std::array<char, 20> size_line_{};
    std::size_t size_length_ = 0;
    std::size_t end_length_ = 0;
};

}  // namespace live::http::http1
