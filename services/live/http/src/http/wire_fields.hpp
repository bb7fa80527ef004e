// The header fields of a response as they go on the wire, for both protocols.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "http/headers.hpp"

namespace live::http {

// The handler's fields without those the connection owns (content-length,
// transfer-encoding and the connection-specific fields that HTTP/2 forbids:
// connection, keep-alive, proxy-connection, upgrade, te) and without fields
// that would corrupt the head (a name that is not a token, a value holding CR,
// LF or NUL; each one is logged), followed by a `date` field when the handler
// set none.
[[nodiscard]] std::vector<Field> wire_fields(const Headers& headers,
                                             std::chrono::system_clock::time_point now);

// IMF-fixdate, as in "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace live::http
