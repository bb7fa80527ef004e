// Absolute URLs as browsers read them, on top of an RFC 3986 parser.
//
// WS_URL is read by the rules of the WHATWG URL Standard, while Boost.URL
// implements RFC 3986. The steps below bridge the differences that matter for
// a user typing a URL: surrounding blanks and embedded tabs or newlines are
// dropped, the scheme is case-insensitive, special schemes (http, https, ws,
// wss, ftp) accept backslashes and any number of slashes before the host,
// characters that RFC 3986 forbids outside the host are percent-encoded
// instead of failing, a default port is dropped and an empty path becomes "/".
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/url/parse.hpp>

#include "client/client.hpp"
#include "text/utf8.hpp"

namespace client {
namespace {

bool is_alpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(unsigned char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char hex_digits[] = "0123456789ABCDEF";

void append_escaped(std::string& out, unsigned char c) {
    out += '%';
    out += hex_digits[c >> 4];
    out += hex_digits[c & 0xF];
}

// Bytes that RFC 3986 allows literally in a path, query or fragment.
bool allowed_outside_host(unsigned char c) {
    if (is_alpha(c) || is_digit(c)) {
        return true;
    }
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':  // unreserved
        case ':':
        case '/':
        case '?':
        case '@':  // gen-delims
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':  // sub-delims
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

struct SpecialScheme {
    std::string_view name;
    std::string_view default_port;
};
constexpr std::array<SpecialScheme, 5> special_schemes{
    {{"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}, {"ftp", "21"}}};

const SpecialScheme* find_special(std::string_view scheme) {
    for (const SpecialScheme& s : special_schemes) {
        if (s.name == scheme) {
            return &s;
        }
    }
    return nullptr;
}

// Percent-encodes what RFC 3986 forbids in the path, query and fragment of
// text, which begins right after "scheme:"; the authority is left as it is.
std::string encode_rest(std::string_view rest) {
    std::string out;
    out.reserve(rest.size() + 16);
    std::size_t i = 0;
    if (rest.substr(0, 2) == "//") {
        std::size_t end = rest.find_first_of("/?#", 2);
        if (end == std::string_view::npos) {
            end = rest.size();
        }
        for (; i < end; ++i) {
            auto c = static_cast<unsigned char>(rest[i]);
            if (c >= 0x80 || c <= 0x20 || c == '"' || c == '<' || c == '>' || c == '`' ||
                c == '{' || c == '}' || c == '|' || c == '^') {
                append_escaped(out, c);
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    bool in_fragment = false;
    for (; i < rest.size(); ++i) {
        auto c = static_cast<unsigned char>(rest[i]);
        if (c == '#' && !in_fragment) {
            in_fragment = true;
            out += '#';
        } else if (c == '%' && i + 2 < rest.size() && is_hex(rest[i + 1]) && is_hex(rest[i + 2])) {
            out += '%';
        } else if (allowed_outside_host(c)) {
            out += static_cast<char>(c);
        } else {
            append_escaped(out, c);
        }
    }
    return out;
}

}  // namespace

std::optional<boost::urls::url> parse_absolute_url(std::string_view input) {
    if (!text::is_valid_utf8(input)) {
        return std::nullopt;
    }
    // Leading and trailing C0 controls and spaces go, and so do tabs and
    // newlines anywhere.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
        input.remove_prefix(1);
    }
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
        input.remove_suffix(1);
    }
    std::string text;
    text.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') {
            text += c;
        }
    }

    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 ||
        !is_alpha(static_cast<unsigned char>(text[0]))) {
        return std::nullopt;
    }
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
        scheme += lower(static_cast<char>(c));
    }
    std::string rest = text.substr(colon + 1);

    const SpecialScheme* special = find_special(scheme);
    if (special != nullptr || scheme == "file") {
        // Backslashes count as slashes before the query and fragment.
        std::size_t end = rest.find_first_of("?#");
        std::replace(rest.begin(),
                     rest.begin() +
                         static_cast<std::ptrdiff_t>(end == std::string::npos ? rest.size() : end),
                     '\\', '/');
    }
    if (special != nullptr) {
        // Any number of slashes may stand between the scheme and the host.
        std::size_t host = rest.find_first_not_of('/');
        rest = "//" + (host == std::string::npos ? std::string() : rest.substr(host));
    }

    if (special != nullptr) {
        // The port must be digits; the RFC 3986 parser is lax about it.
        std::string_view authority = std::string_view(rest).substr(2);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        std::size_t at = authority.rfind('@');
        std::string_view host_port =
            at == std::string_view::npos ? authority : authority.substr(at + 1);
        std::size_t bracket = host_port.rfind(']');
        std::size_t colon = host_port.find(':', bracket == std::string_view::npos ? 0 : bracket);
        if (colon != std::string_view::npos &&
            host_port.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) {
            return std::nullopt;
        }
    }
    std::string normal = scheme + ":" + encode_rest(rest);
    auto parsed = boost::urls::parse_uri(normal);
    if (!parsed) {
        return std::nullopt;
    }
    boost::urls::url url(*parsed);

    if (special != nullptr) {
        if (!url.has_authority() || url.encoded_host().empty()) {
            return std::nullopt;
        }
        std::string host(url.encoded_host());
        std::transform(host.begin(), host.end(), host.begin(), lower);
        if (url.host_type() == boost::urls::host_type::name) {
            url.set_encoded_host(host);
        }
        if (url.has_port()) {
            std::string port(url.port());
            if (port.find_first_not_of("0123456789") != std::string::npos) {
                return std::nullopt;
            }
            std::size_t digits = port.find_first_not_of('0');
            if (digits != std::string::npos && port.size() - digits > 5) {
                return std::nullopt;
            }
            unsigned long number = port.empty() ? 0 : std::strtoul(port.c_str(), nullptr, 10);
            if (number > 65535) {
                return std::nullopt;
            }
            if (port.empty() || std::to_string(number) == special->default_port) {
                url.remove_port();
            } else {
                url.set_port_number(static_cast<std::uint16_t>(number));
            }
        }
        if (url.encoded_path().empty()) {
            url.set_path_absolute(true);
        }
    }
    return url;
}

std::optional<boost::urls::url> env_url(const std::optional<std::string>& value) {
    if (!value) {
        return std::nullopt;
    }
    return parse_absolute_url(*value);
}

std::string form_urlencode(
    const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
    std::string out;
    auto append = [&out](std::string_view text) {
        for (char ch : text) {
            auto c = static_cast<unsigned char>(ch);
            if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
                out += ch;
            } else if (c == ' ') {
                out += '+';
            } else {
                append_escaped(out, c);
            }
        }
    };
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) {
            out += '&';
        }
        append(key);
        out += '=';
        append(value);
    }
    return out;
}

}  // namespace client
