// Reading the answer to the negotiate request: its head as the HTTP client
// hands it over line by line, the charset of its body, and the credentials
// that the body and the head carry.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/client.hpp"

namespace client {

// The latest response head and the body, as they arrive.
struct NegotiateResponse {
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    long status = 0;
    // True once the final head has ended: not that of a 1xx answer or of a
    // redirect, which the client follows.
    bool head_done = false;
    std::string body;

    // The first value of a header (name in lower case), or null.
    [[nodiscard]] const std::string* header(std::string_view name) const;
    // One line of a head: the status line, a header line (CRLF included) or
    // the blank line that ends the head. A status line starts a new head.
    // True for the blank line: the head has ended.
    bool on_line(std::string_view line);
    // A head of status 3xx with a Location: libcurl follows it.
    [[nodiscard]] const std::string* redirect_location() const;
};

// The charset that a Content-Type value names ("utf-8" of
// "application/json; charset=utf-8"); empty when it names none.
[[nodiscard]] std::string charset_of(const std::string* content_type);

// The body as UTF-8: decoded by its charset (UTF-8 when none is named or the
// name is unknown), undecodable sequences replaced by U+FFFD, and a
// byte-order mark at its start dropped.
[[nodiscard]] std::string decode_body(std::string_view body, const std::string& charset);

// The credentials of a complete response: the body's "ConnectionToken" and
// the whole first set-cookie value (each empty when unusable). Logs the
// document at TRACE, the token masked. Fails when the body is no JSON text.
[[nodiscard]] Result<Negotiation> read_negotiation(const NegotiateResponse& response);

}  // namespace client
