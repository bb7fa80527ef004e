// Helpers shared by the sources of the client library; not part of its interface.
#pragma once

#include <string>
#include <string_view>

#include "client/client.hpp"

namespace client::detail {

// True when text is well-formed UTF-8 (no overlongs, surrogates or values
// beyond U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view text) noexcept;

// text between double quotes, with quotes, backslashes, control characters and
// bytes outside printable ASCII escaped.
[[nodiscard]] std::string quote(std::string_view text);

// The URL as text with the credentials it may carry replaced by the log mask:
// the value of every "connectionToken" query parameter and a password.
[[nodiscard]] std::string masked_url(const boost::urls::url& url);

// The request in debug form, credentials masked (URL as above, the cookie).
[[nodiscard]] std::string debug_request(const UpgradeRequest& request);

}  // namespace client::detail
