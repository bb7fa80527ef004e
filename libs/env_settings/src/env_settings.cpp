#include "env_settings/env_settings.hpp"

#include <utility>

namespace env_settings {

LogSettings log_settings(const env::Lookup& lookup) {
    LogSettings settings;
    settings.directives = lookup("LIVE_LOG").value_or("");
    const std::optional<std::string> no_colour = lookup("NO_COLOR");
    settings.colour = !no_colour || no_colour->empty();
    return settings;
}

client::UpstreamSettings upstream_settings(env::Lookup lookup) {
    client::UpstreamSettings settings;
    settings.trust.ca_file = lookup("SSL_CERT_FILE");
    settings.trust.ca_dir = lookup("SSL_CERT_DIR");
    settings.proxies.http = env::lower_case_first(lookup, "http_proxy");
    settings.proxies.https = env::lower_case_first(lookup, "https_proxy");
    settings.proxies.all = env::lower_case_first(lookup, "all_proxy");
    settings.proxies.no_proxy = env::lower_case_first(lookup, "no_proxy");
    settings.ws_url = [lookup = std::move(lookup)] { return lookup("WS_URL"); };
    return settings;
}

}  // namespace env_settings
