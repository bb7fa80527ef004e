/*
 * Splits a proxy setting into a URL without credentials and a decoded user name and password, and
 * masks those credentials in text. The split also collects each distinct non-empty raw and decoded
 * form as a secret, longest first, and the masking relies on that order.
 */
#include "client/proxy.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "url_text.hpp"

namespace client {
namespace {

using url_text::is_alpha;
using url_text::is_digit;
using url_text::percent_decoded;

// Where the authority begins: after "scheme://" when the text starts with a
// scheme, else at the start (libcurl takes "host:port" and "user@host").
std::size_t authority_start(std::string_view proxy) {
    const std::size_t separator = proxy.find("://");
    if (separator == std::string_view::npos || separator == 0 || !is_alpha(proxy[0])) {
        return 0;
    }
    for (char c : proxy.substr(0, separator)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
            return 0;
        }
    }
    return separator + 3;
}

}  // namespace

ProxyCredentials split_proxy_credentials(std::string_view proxy) {
    ProxyCredentials out;
    const std::size_t start = authority_start(proxy);
    // The last "@" of the whole text: a password with an unencoded "/", "?",
    // "#" or "@" still counts as a password rather than leak into the host.
    const std::size_t at = proxy.rfind('@');
    if (at == std::string_view::npos || at < start) {
        out.url = proxy;
        return out;
    }
    const std::string_view userinfo = proxy.substr(start, at - start);
    out.url = std::string(proxy.substr(0, start)) + std::string(proxy.substr(at + 1));
    out.has_credentials = true;
    // The first colon divides, so "a:b:c" gives user "a" and password "b:c"; without one, all of
    // it is the user.
    const std::size_t colon = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, colon);
    const std::string_view password =
        colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
    out.username = percent_decoded(user);
    out.password = percent_decoded(password);
    for (std::string_view secret : {userinfo, user, password, std::string_view(out.username),
                                    std::string_view(out.password)}) {
        if (!secret.empty() &&
            std::find(out.secrets.begin(), out.secrets.end(), secret) == out.secrets.end()) {
            out.secrets.emplace_back(secret);
        }
    }
    // Masking "u" before "u:p%40x" would break up the longer text, which would then no longer
    // match.
    std::stable_sort(
        out.secrets.begin(), out.secrets.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return out;
}

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        // An empty secret matches everywhere, so the loop below would insert masks without end.
        if (secret.empty()) {
            continue;
        }
        // The search resumes after the inserted mask, so a secret that occurs within the mask
        // cannot loop for ever.
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + logging::mask.size())) {
            text.replace(at, secret.size(), logging::mask);
        }
    }
    return text;
}

}  // namespace client
