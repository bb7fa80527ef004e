// Absolute URLs as browsers read them: the basic URL parser of the WHATWG URL
// Standard, for input without a base URL.
//
// The parser follows the Standard's state machine: blanks around the input and
// tabs and newlines inside it are dropped, the scheme is lower-cased, special
// schemes (http, https, ws, wss, ftp, file) accept backslashes and any number
// of slashes before the host, hosts are parsed by the Standard's host parser
// (percent-decoding, IDNA to ASCII, IPv4 numbers in any of their legacy forms,
// IPv6 in its canonical form, forbidden code points rejected), dot segments
// of the path are resolved, and each component is percent-encoded with its own
// set, so that what the Standard leaves alone (a "{" or a lone "%" in a
// query, say) stays byte for byte as it was given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace client {

// One parsed URL. Every component is kept in its serialised form.
struct Url {
    std::string scheme;    // lower case, without ":"
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    // Domain (ASCII, lower case), dotted IPv4, "[IPv6]" or an opaque host;
    // empty for a file URL without host; none for URLs without authority.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;    // none when absent or the scheme's default
    std::string path;                     // "/a/b", or the opaque path of "mailto:x"
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    // The whole URL as the Standard serialises it.
    [[nodiscard]] std::string href() const;
    // Path and query: the target of an HTTP request for this URL.
    [[nodiscard]] std::string target() const;
    // The host and, when there is one, the port: "example.com:9000".
    [[nodiscard]] std::string host_and_port() const;
    // The host for a name lookup: IPv6 without its brackets.
    [[nodiscard]] std::string host_name() const;
    // True when the URL carries a user name or a password.
    [[nodiscard]] bool has_credentials() const { return !username.empty() || !password.empty(); }

    bool operator==(const Url&) const = default;
};

// The URL, or nothing when text is not valid UTF-8 or not an absolute URL.
[[nodiscard]] std::optional<Url> parse_url(std::string_view text);

// The Standard's host parser for the host of a special URL (isOpaque false):
// the serialised host, or nothing on failure. Exposed for tests.
[[nodiscard]] std::optional<std::string> parse_host(std::string_view input);

}  // namespace client
