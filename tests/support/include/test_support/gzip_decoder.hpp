// A streaming gzip decoder for what the relay sends to clients that accept
// gzip. Fed the body's bytes as they arrive, it hands out at once all the text
// they decode to (the relay flushes after every event, so each piece decodes
// on arrival), and tells when the member has ended and its trailer (CRC-32
// and length, RFC 1952) has checked out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace live::test {

class GzipDecoder {
  public:
    using Sink = std::function<void(std::string_view text)>;

    GzipDecoder();
    ~GzipDecoder();
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;

    // Decodes the next bytes, handing the text to `sink` piece by piece as it
    // comes out. False when they are not gzip, or come after the end of the
    // member: error() then says why, and every later call fails too.
    bool feed(std::string_view bytes, const Sink& sink);
    // The same, with the text gathered; nothing when it fails.
    [[nodiscard]] std::optional<std::string> decode(std::string_view bytes);

    // The end of the member has been read and its trailer checked.
    [[nodiscard]] bool ended() const noexcept { return ended_; }
    [[nodiscard]] bool failed() const noexcept { return !error_.empty(); }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }

  private:
    bool fail(std::string reason);

    struct Stream;
    std::unique_ptr<Stream> stream_;
    bool ended_ = false;
    std::string error_;
};

}  // namespace live::test
