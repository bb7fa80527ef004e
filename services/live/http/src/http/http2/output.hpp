// The bytes of the frames one HTTP/2 connection sends next, gathered for one
// vectored write. Frame headers and control frames are small and copied; the
// payload of a DATA frame is a reference into the body chunk it comes from,
// which the output keeps alive until it is cleared. An event written to many
// streams is then sent from the one shared buffer, never copied per stream.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "http/body_stream.hpp"

namespace live::http::http2 {

class FrameOutput {
  public:
    // Appends a copy of `bytes`.
    void copy(std::span<const unsigned char> bytes);
    // Appends `size` bytes of `chunk` from `offset`, without copying them.
    void share(const Chunk& chunk, std::size_t offset, std::size_t size);

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

    // The buffers to write, in order; valid until the output changes.
    [[nodiscard]] std::span<const boost::asio::const_buffer> buffers();

    // Forgets everything and lets the shared chunks go; keeps the memory.
    void clear() noexcept;
    // Empty: gives the copy buffer's memory back if it is over `keep` bytes.
    void shrink(std::size_t keep);

  private:
    // A run of the copied bytes (`chunk` null) or of a shared chunk.
    struct Piece {
        Chunk chunk;
        std::size_t offset;
        std::size_t size;
    };

    std::string copied_;
    std::vector<Piece> pieces_;
    std::vector<boost::asio::const_buffer> buffers_;
    std::size_t size_ = 0;
};

}  // namespace live::http::http2
