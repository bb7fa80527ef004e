/*
 * Judges each redirect target in turn and words the refusals for the log. RedirectGuard::refuse
 * trims the Location value, has libcurl's URL parser resolve it against the current URL, and
 * compares the two schemes. An accepted target replaces the current URL, so calls must follow the
 * order of the hops. Refusal texts pass through url_without_secrets, which parses the URL and
 * masks it part by part.
 */
#include "negotiate_redirect.hpp"

#include <memory>

#include <curl/curl.h>

#include "client/url.hpp"
#include "log/log.hpp"

namespace client::detail {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct TextDeleter {
    void operator()(char* text) const noexcept { curl_free(text); }
};

// libcurl trims a header value of the white space of isspace() before it
// takes it for a redirect's target.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // A non-blank character exists here, so the second search cannot fail. For " /x\r\n", first is
    // 1 and the last match 2, giving a length of 2.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool is_https(std::string_view scheme) {
    constexpr std::string_view https = "https";
    if (scheme.size() != https.size()) {
        return false;
    }
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = scheme[i];
        // Only ASCII capitals are folded, whatever the locale, so "HTTPS" matches too.
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != https[i]) {
            return false;
        }
    }
    return true;
}

// A part of a libcurl URL handle, or nothing.
std::optional<std::string> part_of(CURLU* handle, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, 0) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
    // Owns libcurl's buffer before the copy, so that it is freed even if the string's constructor
    // throws.
    const std::unique_ptr<char, TextDeleter> owned(text);
    return std::string(text);
}

// The target of location against base, resolved by libcurl's URL parser with
// the flags libcurl's own redirect uses; nothing when it does not resolve.
std::optional<std::string> resolve(const std::string& base, std::string_view location) {
    const std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    const std::string target(location);
    // Setting a URL on a handle that already holds one resolves it against that one: base path
    // /a/b with location "c" gives /a/c.
    if (curl_url_set(handle.get(), CURLUPART_URL, target.c_str(),
                     CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
        return std::nullopt;
    }
    return part_of(handle.get(), CURLUPART_URL);
}

std::string_view scheme_of(std::string_view url) {
    return url.substr(0, url.find(':'));
}

// Splits at each '&' and masks what follows a pair's first '=': "a=1&b=2=3" keeps "a=" and "b=",
// each followed by the mask. Empty pairs keep their separators.
std::string masked_query(std::string_view query) {
    std::string out;
    for (bool first = true;; first = false) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (!first) {
            out += '&';
        }
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) {
            out += pair;
        } else {
            out += pair.substr(0, equals + 1);
            out += logging::mask;
        }
        if (amp == std::string_view::npos) {
            return out;
        }
        query.remove_prefix(amp + 1);
    }
}

}  // namespace

std::optional<std::string> RedirectGuard::refuse(std::string_view location) {
    location = trimmed(location);
    if (location.empty()) {
        return std::nullopt;  // libcurl ignores an empty Location
    }
    std::optional<std::string> target = resolve(current_, location);
    if (!target) {
        return "refused the negotiation's redirect to " +
               url_without_secrets(std::string(location)) + ": it does not resolve";
    }
    if (is_https(scheme_of(current_)) && !is_https(scheme_of(*target))) {
        return "refused the negotiation's redirect from https to " + url_without_secrets(*target);
    }
    // Reached only by accepted targets; a refusal leaves current_ as it was. A chain from http to
    // https is thus held to https from then on.
    current_ = std::move(*target);
    return std::nullopt;
}

std::string url_without_secrets(std::string_view text) {
    std::optional<Url> url = parse_url(text);
    if (!url) {
        return "a location that is no URL";
    }
    // The mask stands in for user name and password together, so the log doesn't show which were
    // given.
    if (url->has_credentials()) {
        url->username = logging::mask;
        url->password.clear();
    }
    if (url->query) {
        url->query = masked_query(*url->query);
    }
    url->fragment.reset();
    return url->href();
}

}  // namespace client::detail
