/*
 * Turns environment variables, read through a lookup that the caller passes in, into settings for
 * the logger and the upstream connection. The log, trust and proxy values are read once, during
 * the call, while the WebSocket URL becomes a callback that does its own lookup each time it runs.
 */
#include "env_settings/env_settings.hpp"

#include <algorithm>
#include <utility>

#include "text/quote.hpp"

namespace env_settings {

LogSettings log_settings(const env::Lookup& lookup) {
    LogSettings settings;
    settings.directives = lookup("LIVE_LOG").value_or("");
    const std::optional<std::string> no_colour = lookup("NO_COLOR");
    settings.colour = !no_colour || no_colour->empty();
    return settings;
}

result::Result<logging::Format, std::string> log_format(const env::Lookup& lookup) {
    const std::optional<std::string> value = lookup("LIVE_LOG_FORMAT");
    if (!value || value->empty()) {
        return logging::Format::text;
    }
    // Only this copy is lowered, so the error below can quote the value as it was given: "JSON"
    // selects json, while "XML" is reported as "XML".
    std::string lower = *value;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (lower == "text") {
        return logging::Format::text;
    }
    if (lower == "json") {
        return logging::Format::json;
    }
    return result::fail("LIVE_LOG_FORMAT must be \"text\" or \"json\", not " +
                        text::quoted(*value));
}

client::UpstreamSettings upstream_settings(env::Lookup lookup) {
    client::UpstreamSettings settings;
    settings.trust.ca_file = lookup("SSL_CERT_FILE");
    settings.trust.ca_dir = lookup("SSL_CERT_DIR");
    settings.proxies.http = env::lower_case_first(lookup, "http_proxy");
    settings.proxies.https = env::lower_case_first(lookup, "https_proxy");
    settings.proxies.all = env::lower_case_first(lookup, "all_proxy");
    settings.proxies.no_proxy = env::lower_case_first(lookup, "no_proxy");
    // This stays last: the lookup is moved into the callback, and the lines above still need it.
    settings.ws_url = [lookup = std::move(lookup)] { return lookup("WS_URL"); };
    return settings;
}

}  // namespace env_settings
