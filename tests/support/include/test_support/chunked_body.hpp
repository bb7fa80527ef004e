// The chunked transfer coding of an HTTP/1.1 body (RFC 9112, section 7.1),
// read incrementally: fed the bytes as they arrive, it hands out the data of
// the chunks and tells when the last chunk and the trailer section are in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace live::test {

class ChunkedBody {
  public:
    enum class Delivery : std::uint8_t {
        // Each chunk's data at once, when the chunk is complete.
        whole_chunks,
        // Each piece of chunk data as it arrives: nothing is held back, so a
        // client of many connections keeps no partial chunk per connection.
        as_received,
    };
    using Sink = std::function<void(std::string_view data)>;

    explicit ChunkedBody(Delivery delivery = Delivery::whole_chunks) : delivery_(delivery) {}

    // Reads the next bytes of the body, handing chunk data to `sink`. Returns
    // how many bytes it took: all of them until the body ends; what follows
    // the end belongs to the next message. A malformed body makes failed()
    // hold, and the bytes after the fault are not taken.
    std::size_t feed(std::string_view bytes, const Sink& sink);

    // The last chunk and the trailer section have been read.
    [[nodiscard]] bool ended() const noexcept { return state_ == State::ended; }
    [[nodiscard]] bool failed() const noexcept { return state_ == State::failed; }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }

  private:
    enum class State : std::uint8_t { size_line, data, data_end, trailer, ended, failed };

    bool fail(std::string reason);
    // Takes bytes up to the end of a line; true once `line_` holds a whole one
    // (without its CRLF).
    bool take_line(std::string_view& bytes);
    bool read_size();
    void take_data(std::string_view& bytes, const Sink& sink);

    Delivery delivery_;
    State state_ = State::size_line;
    std::string line_;  // a size or trailer line so far, CRLF excluded
    std::uint64_t chunk_left_ = 0;
    std::size_t crlf_left_ = 0;
    std::string chunk_;  // the current chunk's data so far, when chunks are whole
    std::string error_;
};

}  // namespace live::test
