#include "http/http2/output.hpp"

namespace live::http::http2 {

void FrameOutput::copy(std::span<const unsigned char> bytes) {
    if (bytes.empty()) {
        return;
    }
    // Copies that follow each other are one piece: the copied bytes of a
    // piece are contiguous in `copied_`.
    if (pieces_.empty() || pieces_.back().chunk) {
        pieces_.push_back(Piece{nullptr, copied_.size(), 0});
    }
    copied_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    pieces_.back().size += bytes.size();
    size_ += bytes.size();
}

void FrameOutput::share(const Chunk& chunk, std::size_t offset, std::size_t size) {
    if (size == 0) {
        return;
    }
    pieces_.push_back(Piece{chunk, offset, size});
    size_ += size;
}

std::span<const boost::asio::const_buffer> FrameOutput::buffers() {
    // Made at the end: `copied_` may have moved while it grew.
    buffers_.clear();
    buffers_.reserve(pieces_.size());
    for (const Piece& piece : pieces_) {
        const char* base = piece.chunk ? piece.chunk->data() : copied_.data();
        buffers_.emplace_back(base + piece.offset, piece.size);
    }
    return buffers_;
}

void FrameOutput::clear() noexcept {
    pieces_.clear();
    buffers_.clear();
    copied_.clear();
    size_ = 0;
}

void FrameOutput::shrink(std::size_t keep) {
    if (pieces_.empty() && copied_.capacity() > keep) {
        std::string().swap(copied_);
    }
}

}  // namespace live::http::http2
