// The basic URL parser of the WHATWG URL Standard, for absolute URLs (no base
// URL, no state override), and the application/x-www-form-urlencoded
// serializer.
//
// The input is processed byte by byte: every decision of the state machine is
// about an ASCII character, and percent-encoding a code point's UTF-8 bytes
// one at a time gives the same text as encoding the code point.
#include "client/url.hpp"

#include <array>
#include <cstddef>
#include <string>

#include "client/client.hpp"
#include "text/utf8.hpp"
#include "url_text.hpp"

namespace client {
namespace {

using namespace url_text;

// The percent-encode sets of the Standard.
bool fragment_set(unsigned char c) {
    return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
    return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// The apostrophe is escaped only in the query of a special scheme; other schemes keep it as typed.
bool special_query_set(unsigned char c) {
    return query_set(c) || c == '\'';
}
bool path_set(unsigned char c) {
    return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
// The range from '[' to '^' also covers the backslash and ']'. Escaping ':', '/' and '@' keeps
// credentials from being read as delimiters when the URL is parsed again.
bool userinfo_set(unsigned char c) {
    return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

struct SpecialScheme {
    std::string_view name;
    // Empty for file, which has no port to leave out.
    std::optional<std::uint16_t> default_port;
};
constexpr std::array<SpecialScheme, 6> special_schemes{
    {{"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// Compares exactly, which suffices because the parser lowercases the scheme first. Gives a pointer
// into the static table, or null for a scheme that is not special.
const SpecialScheme* find_special(std::string_view scheme) {
    for (const SpecialScheme& s : special_schemes) {
        if (s.name == scheme) {
            return &s;
        }
    }
    return nullptr;
}

// Paths ---------------------------------------------------------------------

bool is_slash(int c) {
    // Takes an int so that the end marker -1 can be passed and counts as no slash.
    return c == '/' || c == '\\';
}

// Accepts both "C:" and "C|"; the path state rewrites the second form to the first.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// Dot segments count in escaped form too, so "%2e" cannot slip past the path's normalization as an
// ordinary name.
bool is_single_dot(std::string_view s) {
    return s == "." || iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The state machine.
class UrlParser {
  public:
    explicit UrlParser(std::string input) : in_(std::move(input)) {}

    std::optional<Url> run();

  private:
    enum class State : std::uint8_t {
        scheme_start,
        scheme,
        special_authority_slashes,
        special_authority_ignore_slashes,
        path_or_authority,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };

    [[nodiscard]] bool special() const { return find_special(url_.scheme) != nullptr; }
    // Looks at the character after the current one; false when the current one is the last.
    [[nodiscard]] bool remaining_starts_with(char c) const {
        const auto next = static_cast<std::size_t>(p_ + 1);
        return next < in_.size() && in_[next] == c;
    }
    // Parses the buffer as the URL's host and empties it; false when it is no
    // host.
    bool take_host() {
        // The flag is true for schemes that are not special, whose hosts follow different rules;
        // the public parse_host passes false and so treats its input as a special URL's host.
        url_.host = url_text::parse_host(buffer_, !special());
        buffer_.clear();
        return url_.host.has_value();
    }
    // Goes to `next` with the current character read again there.
    State reconsume_in(State next) {
        // Cancels the loop's ++p_: at index 7 this gives 6, and the next round reads 7 again. It
        // works at the end of input too, because p_ then drops below end and the loop runs once
        // more.
        --p_;
        return next;
    }
    // At '?' starts the query, at '#' the fragment; false at any other
    // character.
    bool begin_query_or_fragment(int c, State& state) {
        if (c == '?') {
            url_.query = "";
            state = State::query;
            return true;
        }
        if (c == '#') {
            url_.fragment = "";
            state = State::fragment;
            return true;
        }
        return false;
    }
    void shorten_path() {
        if (url_.scheme == "file" && segments_.size() == 1 &&
            is_normalized_windows_drive_letter(segments_[0])) {
            return;
        }
        if (!segments_.empty()) {
            segments_.pop_back();
        }
    }

    const std::string in_;
    std::ptrdiff_t p_ = 0;
    Url url_;
    // The path's segments without their slashes; run joins them into url_.path at the end. An
    // opaque path bypasses them.
    std::vector<std::string> segments_;
    bool opaque_path_ = false;
    // Text gathered by the current state. Each state empties it before handing over, except where
    // file_host leaves a drive letter for the path state.
    std::string buffer_;
    bool at_sign_seen_ = false;
    // While set, ':' belongs to an IPv6 address such as "[::1]" and does not start the port.
    bool inside_brackets_ = false;
    // Set at the first ':' of the credentials; what follows goes to the password, even past a
    // further '@'.
    bool password_token_seen_ = false;
};

// Feeds the input through the states one character at a time, plus one round for the end (c == -1)
// in which the last component is completed. Any failure returns nullopt at once. Good for a single
// call, since the result is moved out of url_.
std::optional<Url> UrlParser::run() {
    const auto end = static_cast<std::ptrdiff_t>(in_.size());
    State state = State::scheme_start;
    for (;; ++p_) {
        // The cast keeps UTF-8 bytes in 128 to 255; a negative char could otherwise be mistaken
        // for the end marker.
        const int c = p_ < end ? static_cast<unsigned char>(in_[static_cast<std::size_t>(p_)]) : -1;
        const bool eof = c == -1;
        // Where the authority, host, port and path of a special URL end.
        const bool component_end =
            eof || c == '/' || c == '?' || c == '#' || (c == '\\' && special());
        switch (state) {
            case State::scheme_start:
                if (!is_alpha(c)) {
                    return std::nullopt;  // a relative reference: there is no base
                }
                buffer_ += lower(static_cast<char>(c));
                state = State::scheme;
                break;
            case State::scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer_ += lower(static_cast<char>(c));
                } else if (c == ':') {
                    url_.scheme = std::move(buffer_);
                    // A moved-from string has an unspecified value, and the next states expect an
                    // empty buffer.
                    buffer_.clear();
                    if (url_.scheme == "file") {
                        state = State::file;
                    } else if (special()) {
                        state = State::special_authority_slashes;
                    } else if (remaining_starts_with('/')) {
                        state = State::path_or_authority;
                        ++p_;
                    } else {
                        opaque_path_ = true;
                        state = State::opaque_path;
                    }
                } else {
                    return std::nullopt;
                }
                break;
            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && remaining_starts_with('/')) {
                    ++p_;
                } else {
                    --p_;
                }
                break;
            case State::special_authority_ignore_slashes:
                if (!is_slash(c)) {
                    state = reconsume_in(State::authority);
                }
                break;
            case State::path_or_authority:
                state = c == '/' ? State::authority : reconsume_in(State::path);
                break;
            case State::authority:
                if (c == '@') {
                    // The last "@" ends the credentials; earlier ones belong to them.
                    if (at_sign_seen_) {
                        // Puts back the '@' that ended the previous round, already escaped. For
                        // "a@b@host" the username becomes "a" and then "a%40b".
                        buffer_.insert(0, "%40");
                    }
                    at_sign_seen_ = true;
                    for (char ch : buffer_) {
                        // Only the first ':' separates; later ones are escaped into the password,
                        // so "u:p:q@" gives "u" and "p%3Aq".
                        if (ch == ':' && !password_token_seen_) {
                            password_token_seen_ = true;
                            continue;
                        }
                        encode_into(password_token_seen_ ? url_.password : url_.username,
                                    static_cast<unsigned char>(ch), userinfo_set);
                    }
                    buffer_.clear();
                } else if (component_end) {
                    if (at_sign_seen_ && buffer_.empty()) {
                        return std::nullopt;
                    }
                    p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
                    buffer_.clear();
                    state = State::host;
                } else {
                    buffer_ += static_cast<char>(c);
                }
                break;
            case State::host:
                if (c == ':' && !inside_brackets_) {
                    if (buffer_.empty()) {
                        return std::nullopt;
                    }
                    if (!take_host()) {
                        return std::nullopt;
                    }
                    state = State::port;
                } else if (component_end) {
                    // Leaves the delimiter for path_start, which must tell a slash from '?', '#'
                    // or the end.
                    --p_;
                    if (special() && buffer_.empty()) {
                        return std::nullopt;
                    }
                    if (!take_host()) {
                        return std::nullopt;
                    }
                    state = State::path_start;
                } else {
                    if (c == '[') {
                        inside_brackets_ = true;
                    } else if (c == ']') {
                        inside_brackets_ = false;
                    }
                    buffer_ += static_cast<char>(c);
                }
                break;
            case State::port:
                if (is_digit(c)) {
                    buffer_ += static_cast<char>(c);
                } else if (component_end) {
                    if (!buffer_.empty()) {
                        std::uint32_t port = 0;
                        for (char digit : buffer_) {
                            // Capping at 65536 keeps a long run of digits from overflowing while
                            // still marking it as too large: 99999 becomes 65536 and is rejected
                            // below, as it would be with more digits.
                            port = std::min<std::uint32_t>(port * 10 + (digit - '0'), 65536);
                        }
                        if (port > 65535) {
                            return std::nullopt;
                        }
                        const SpecialScheme* scheme = find_special(url_.scheme);
                        if (scheme != nullptr && scheme->default_port == port) {
                            url_.port.reset();
                        } else {
                            url_.port = static_cast<std::uint16_t>(port);
                        }
                        buffer_.clear();
                    }
                    state = reconsume_in(State::path_start);
                } else {
                    return std::nullopt;
                }
                break;
            case State::file:
                url_.scheme = "file";
                url_.host = "";
                state = is_slash(c) ? State::file_slash : reconsume_in(State::path);
                break;
            // A second slash introduces a host; with just one, as in "file:/tmp", the rest is the
            // path.
            case State::file_slash:
                state = is_slash(c) ? State::file_host : reconsume_in(State::path);
                break;
            case State::file_host:
                if (eof || is_slash(c) || c == '?' || c == '#') {
                    --p_;
                    if (is_windows_drive_letter(buffer_)) {
                        // The drive letter stays in the buffer for the path.
                        state = State::path;
                    } else if (buffer_.empty()) {
                        url_.host = "";
                        state = State::path_start;
                    } else {
                        if (!take_host()) {
                            return std::nullopt;
                        }
                        if (*url_.host == "localhost") {
                            url_.host = "";
                        }
                        state = State::path_start;
                    }
                } else {
                    buffer_ += static_cast<char>(c);
                }
                break;
            case State::path_start:
                if (special()) {
                    state = State::path;
                    if (!is_slash(c)) {
                        --p_;
                    }
                } else if (!begin_query_or_fragment(c, state) && !eof) {
                    state = State::path;
                    if (c != '/') {
                        --p_;
                    }
                }
                break;
            case State::path:
                if (component_end) {
                    const bool slash = c == '/' || (c == '\\' && special());
                    if (is_double_dot(buffer_)) {
                        shorten_path();
                        // A trailing ".." or "." still names a folder, so an empty segment
                        // supplies the final slash: "/a/b/.." becomes "/a/". Before a slash no
                        // segment is added, as the next one follows.
                        if (!slash) {
                            segments_.emplace_back();
                        }
                    } else if (is_single_dot(buffer_) && !slash) {
                        segments_.emplace_back();
                    } else if (!is_single_dot(buffer_)) {
                        // Only the first segment of a file URL can be a drive letter; "C|" is
                        // stored as "C:", the form that shorten_path recognizes.
                        if (url_.scheme == "file" && segments_.empty() &&
                            is_windows_drive_letter(buffer_)) {
                            buffer_[1] = ':';
                        }
                        segments_.push_back(buffer_);
                    }
                    buffer_.clear();
                    // After a slash this changes nothing, and the state stays path for the next
                    // segment.
                    begin_query_or_fragment(c, state);
                } else {
                    encode_into(buffer_, static_cast<unsigned char>(c), path_set);
                }
                break;
            // The path of a URL like "mailto:a@b": written straight to url_.path, with no segments
            // and no handling of dots.
            case State::opaque_path:
                if (!begin_query_or_fragment(c, state) && !eof) {
                    encode_into(url_.path, static_cast<unsigned char>(c), c0_control_set);
                }
                break;
            case State::query:
                // Gathered raw and encoded in one go when the query ends; a further '?' is
                // ordinary text here.
                if (eof || c == '#') {
                    *url_.query += encoded(buffer_, special() ? special_query_set : query_set);
                    buffer_.clear();
                    begin_query_or_fragment(c, state);  // at the end or at '#'
                } else {
                    buffer_ += static_cast<char>(c);
                }
                break;
            case State::fragment:
                if (!eof) {
                    encode_into(*url_.fragment, static_cast<unsigned char>(c), fragment_set);
                }
                break;
        }
        // Tested after the switch so that the end itself is processed. A state that stepped back
        // from it has p_ below end and gets another round.
        if (p_ >= end) {
            break;
        }
    }
    // Every segment gets a slash in front: "a" and an empty one give "/a/", and no segments give
    // an empty path.
    if (!opaque_path_) {
        url_.path.clear();
        for (const std::string& segment : segments_) {
            url_.path += '/';
            url_.path += segment;
        }
    }
    return std::move(url_);
}

}  // namespace

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (has_credentials()) {
            out += username;
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        out += host_and_port();
    } else if (path.starts_with("//")) {
        // Without it the path would read as an authority.
        out += "/.";
    }
    out += path;
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

// The path and query as an HTTP request line carries them: no fragment, and "/" for an empty path.
std::string Url::target() const {
    std::string out = path.empty() ? std::string("/") : path;
    if (query) {
        out += '?';
        out += *query;
    }
    return out;
}

// The port appears only when it is not the scheme's default, because the parser has already
// dropped that one.
std::string Url::host_and_port() const {
    std::string out = host.value_or(std::string());
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
    return out;
}

// Strips the brackets of an IPv6 host, "[::1]" to "::1", for uses that want the bare address.
std::string Url::host_name() const {
    std::string name = host.value_or(std::string());
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    return name;
}

std::optional<Url> parse_url(std::string_view input) {
    // Checked first, because the parser works on single bytes and would escape a malformed
    // sequence without noticing.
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
    return UrlParser(std::move(text)).run();
}

// Reads the host as in a special URL such as http.
std::optional<std::string> parse_host(std::string_view input) {
    return url_text::parse_host(input, false);
}

// An unset variable and one that is no valid URL both give nullopt; a caller that must tell them
// apart has to look at value.
std::optional<Url> env_url(const std::optional<std::string>& value) {
    if (!value) {
        return std::nullopt;
    }
    return parse_url(*value);
}

// Each name and value is encoded separately, so a '&' or '=' inside one cannot be taken for a
// separator: the pair "a b", "1&2" gives "a+b=1%262".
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
        // Even a pair of empty strings leaves a '=' behind, so an empty out does mean the first
        // pair.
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
