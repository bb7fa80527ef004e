// Which protocol a connection speaks, told by its first bytes.
#pragma once

#include <algorithm>
#include <string_view>

#include "http/protocol.hpp"

namespace live::http {

// The client connection preface of HTTP/2 (RFC 9113, section 3.4).
inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// HTTP/2 when the bytes begin with the whole preface, HTTP/1.1 as soon as they
// differ from it, undecided while they are a proper prefix of it.
[[nodiscard]] constexpr Protocol detect_protocol(std::string_view first_bytes) noexcept {
    std::size_t n = std::min(first_bytes.size(), http2_preface.size());
    if (first_bytes.substr(0, n) != http2_preface.substr(0, n)) {
        return Protocol::http1;
    }
    return n == http2_preface.size() ? Protocol::http2 : Protocol::undecided;
}

}  // namespace live::http
