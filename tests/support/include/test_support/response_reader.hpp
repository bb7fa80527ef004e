// An HTTP/1.1 response as a test client reads it off the wire: the head, then
// the body by its framing (chunked, a content-length, or up to the close),
// incrementally, so that a streamed body can be followed as it arrives and
// pipelined responses can be read one after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "test_support/chunked_body.hpp"
#include "test_support/header_list.hpp"

namespace live::test {

struct ResponseHead {
    std::string status_line;  // "HTTP/1.1 200 OK"
    std::string version;      // "HTTP/1.1"
    int status = 0;
    HeaderList headers;  // values without the blanks around them

    [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
        return find_header(headers, name);
    }
    // The field holds `token` in its comma-separated list (case-insensitive).
    [[nodiscard]] bool lists(std::string_view name, std::string_view token) const;
};

struct HeadRead {
    enum class Status : std::uint8_t { incomplete, complete, malformed };
    Status status = Status::incomplete;
    std::size_t size = 0;  // bytes of the head with its empty line (complete)
    ResponseHead head;     // (complete)
    std::string error;     // (malformed)
};

// The response head at the front of `bytes`.
[[nodiscard]] HeadRead read_response_head(std::string_view bytes);

class ResponseReader {
  public:
    struct Options {
        // The answer to a HEAD request: no body, whatever the head says.
        bool head_request = false;
        ChunkedBody::Delivery delivery = ChunkedBody::Delivery::whole_chunks;
    };
    using Sink = std::function<void(std::string_view piece)>;

    ResponseReader() : ResponseReader(Options{}) {}
    explicit ResponseReader(Options options) : options_(options), chunks_(options.delivery) {}

    // Reads the next bytes of the response (interim 1xx heads are passed
    // over), handing its body to `sink` piece by piece: each chunk of a
    // chunked body, or what arrived of another. Returns how many bytes it
    // took: once the response is complete it takes no more, and the rest
    // belongs to the next response. A malformed response makes failed() hold.
    std::size_t feed(std::string_view bytes, const Sink& sink);
    // The connection has ended: that completes a body delimited by the close.
    void connection_closed();

    [[nodiscard]] bool head_done() const noexcept { return state_ > State::head; }
    [[nodiscard]] const ResponseHead& head() const noexcept { return head_; }
    [[nodiscard]] bool chunked() const noexcept { return chunked_; }
    [[nodiscard]] bool complete() const noexcept { return state_ == State::complete; }
    [[nodiscard]] bool failed() const noexcept { return state_ == State::failed; }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }

  private:
    enum class State : std::uint8_t { head, chunked, length, until_close, complete, failed };

    std::size_t read_head(std::string_view bytes);

    Options options_;
    State state_ = State::head;
    std::string pending_head_;
    ResponseHead head_;
    bool chunked_ = false;
    ChunkedBody chunks_;
    std::uint64_t length_left_ = 0;
    std::string error_;
};

}  // namespace live::test
