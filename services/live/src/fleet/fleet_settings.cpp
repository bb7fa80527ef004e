/*
 * Reads the two fleet settings through a lookup and checks them before anything connects. The
 * server list is split at commas, and each trimmed entry goes through a syntax check that either
 * finds nothing or gives the reason, which becomes part of the error message. An absent setting is
 * a success with its own meaning, kept apart from a malformed one, which is a failure. No host is
 * resolved or contacted here.
 */
#include "fleet/fleet_settings.hpp"

#include <algorithm>
#include <charconv>

#include "text/quote.hpp"

namespace live::fleet {

namespace {

constexpr std::string_view scheme = "nats://";
constexpr std::size_t longest_name = 32;

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Parsing must consume the whole text, so "4222x" fails although it begins with a number. An empty
// text, a sign, "0" and "70000" fail too.
bool valid_port(std::string_view port) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    return error == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

// Why `url` is no nats://host[:port] URL; nothing when it is one.
std::optional<std::string> url_problem(std::string_view url) {
    if (!url.starts_with(scheme)) {
        return "a URL that does not start with nats://";
    }
    std::string_view authority = url.substr(scheme.size());
    if (!authority.empty() && authority.back() == '/') {
        authority.remove_suffix(1);
    }
    // Tested while the credentials are still in place, so a user or password containing one of
    // these characters is refused as well.
    if (authority.find_first_of("/?# ") != std::string_view::npos) {
        return "a URL with more than nats://host:port";
    }
    // The last "@" ends the credentials, so a password may contain one. They are cut from this
    // local view only; the caller stores the URL with them.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return "a URL whose IPv6 host has no closing \"]\"";
        }
        // "[::1]:4222" splits into the host "[::1]" and the rest ":4222". The brackets keep the
        // colons of the address apart from the one before the port.
        host = authority.substr(0, close + 1);
        authority.remove_prefix(close + 1);
        if (!authority.empty() && !authority.starts_with(':')) {
            return "a URL with text after its host";
        }
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        // The rest keeps its colon, so that "a:" (a port announced but missing) differs from "a"
        // (no port given) and is refused below. An IPv6 address without brackets, such as "::1",
        // is left with an empty host here.
        host = authority.substr(0, colon);
        authority.remove_prefix(colon);
    } else {
        authority = {};
    }
    if (host.empty() || host == "[]") {
        return "a URL without a host";
    }
    if (!authority.empty() && !valid_port(authority.substr(1))) {
        return "a URL whose port is not a number from 1 to 65535";
    }
    return std::nullopt;
}

// The URL as a message shows it: its credentials masked.
std::string shown(std::string_view url) {
    const std::size_t at = url.rfind('@');
    if (!url.starts_with(scheme) || at == std::string_view::npos) {
        return text::quoted(url);
    }
    return text::quoted(std::string(scheme) + "********" + std::string(url.substr(at)));
}

}  // namespace

result::Result<std::optional<std::vector<std::string>>, std::string> nats_servers(
    const env::Lookup& lookup) {
    const std::optional<std::string> value = lookup("LIVE_NATS_URL");
    // Blanks alone count as unset, giving an empty optional rather than an empty list.
    if (!value || trimmed(*value).empty()) {
        return std::optional<std::vector<std::string>>();
    }
    std::vector<std::string> servers;
    std::string_view rest = *value;
    for (;;) {
        const std::size_t comma = rest.find(',');
        // Without a further comma, find() gives npos and substr() takes all that is left, so the
        // last entry needs no case of its own.
        const std::string_view url = trimmed(rest.substr(0, comma));
        // Reached by "a,,b" and also by a comma at the end, which leaves an empty rest for one
        // more pass. One bad entry refuses the whole list.
        if (url.empty()) {
            return result::fail(std::string("LIVE_NATS_URL has an empty URL in its list"));
        }
        if (std::optional<std::string> problem = url_problem(url)) {
            return result::fail("LIVE_NATS_URL has " + *problem + ": " + shown(url));
        }
        servers.emplace_back(url);
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return std::optional<std::vector<std::string>>(std::move(servers));
}

result::Result<std::string, std::string> fleet_name(const env::Lookup& lookup) {
    const std::optional<std::string> value = lookup("LIVE_FLEET");
    if (!value || value->empty()) {
        return std::string(default_fleet_name);
    }
    // Spelled out as ranges, so the locale has no say. A dot is kept out because the name becomes
    // the first part of NATS subjects, where dots separate the parts.
    const bool allowed = std::all_of(value->begin(), value->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
    if (!allowed || value->size() > longest_name) {
        return result::fail("LIVE_FLEET must be 1 to 32 letters, digits, \"-\" or \"_\", not " +
                            text::quoted(*value));
    }
    return *value;
}

}  // namespace live::fleet
