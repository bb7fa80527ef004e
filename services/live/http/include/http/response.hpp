// A response as the handlers produce it; the connection decides the framing
// (content-length, chunked transfer coding, HTTP/2 DATA frames).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "http/body_stream.hpp"
#include "http/headers.hpp"

namespace live::http {

// Either complete bytes (sent with a content-length) or a stream of chunks
// (chunked on HTTP/1.1, DATA frames on HTTP/2).
class Body {
  public:
    Body() = default;
    Body(std::string bytes) : content_(std::move(bytes)) {}  // NOLINT: implicit by design
    Body(std::unique_ptr<BodyStream> stream) : content_(std::move(stream)) {}  // NOLINT

    [[nodiscard]] bool is_stream() const noexcept { return content_.index() == 1; }

    // The complete bytes; empty for a stream.
    [[nodiscard]] const std::string& bytes() const noexcept;
    // Moves the complete bytes out (empty for a stream, which stays).
    [[nodiscard]] std::string take_bytes() noexcept;

    // The stream, or null for complete bytes.
    [[nodiscard]] BodyStream* stream() const noexcept;
    // Takes the stream out (null for complete bytes); the body becomes empty bytes.
    [[nodiscard]] std::unique_ptr<BodyStream> take_stream() noexcept;

  private:
    std::variant<std::string, std::unique_ptr<BodyStream>> content_;
};

struct Response {
    Response() = default;
    explicit Response(unsigned status_) : status(status_) {}
    Response(unsigned status_, Headers headers_, Body body_ = {})
        : status(status_), headers(std::move(headers_)), body(std::move(body_)) {}

    unsigned status = 200;
    // content-length, transfer-encoding and connection are the connection's
    // business: any value set here is replaced by the framing it chooses.
    Headers headers;
    Body body;
};

}  // namespace live::http
