// The redirects of the negotiate request, checked before libcurl follows
// them: a request that has gone over https never goes on in clear text, where
// anybody on the way could answer it and hand out the token and cookie that
// the connection then uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace client::detail {

class RedirectGuard {
  public:
    // url: the URL of the request, before any redirect.
    explicit RedirectGuard(std::string url) : current_(std::move(url)) {}

    // The redirect that a response head ending now asks for, by the value of
    // its Location header. Nothing when it may be followed: its target,
    // resolved against the current URL as libcurl resolves it, becomes the
    // current URL. Otherwise why it is refused, naming the target as the log
    // may show it (user information and query values masked): it leaves
    // https, or it does not resolve (libcurl could not follow it either).
    [[nodiscard]] std::optional<std::string> refuse(std::string_view location);

  private:
    std::string current_;
};

// The URL with its user information and the value of every query parameter
// replaced by the log mask, and without a fragment; a text that is no URL
// gives a placeholder.
[[nodiscard]] std::string url_without_secrets(std::string_view url);

}  // namespace client::detail
