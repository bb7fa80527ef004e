// Proxy URLs with credentials: the negotiate request hands libcurl the proxy
// without its user information and the user name and password through their
// own options, so that no text libcurl writes (its error messages echo the
// proxy URL) can carry them; whatever is logged is masked all the same.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace client {

struct ProxyCredentials {
    // The proxy as given, with everything between "scheme://" (or the start,
    // without a scheme) and the last "@" removed.
    std::string url;
    bool has_credentials = false;
    std::string username;  // percent-decoded
    std::string password;  // percent-decoded
    // Every form in which the credentials may show in a text: as given and
    // percent-decoded, longest first; none empty.
    std::vector<std::string> secrets;
};

// Splits the credentials off a proxy URL, well-formed or not: whatever stands
// before the last "@" of the text is taken for user information.
[[nodiscard]] ProxyCredentials split_proxy_credentials(std::string_view proxy);

// The text with every occurrence of each secret replaced by the log mask.
[[nodiscard]] std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace client
