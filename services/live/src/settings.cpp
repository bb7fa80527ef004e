/*
 * Turns environment variables, read through a lookup function, into the service's settings,
 * together with a report of what was found: a line to show for each value, the problems and the
 * warnings. read_settings() drives it in a fixed order and hands groups of variables to helpers,
 * which fill their part of the settings and report through one shared Reader. A bad value does not
 * end the reading: it is recorded, its setting keeps what it had, and the next variable is read.
 * Order matters in places, because a later step may look at an earlier setting or rewrite a line
 * already shown. start_failure() then picks the problem that the start should fail with.
 */
#include "settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "client/url.hpp"
#include "env/var.hpp"
#include "http/bind.hpp"
#include "log/filter.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace live {

namespace {

// Records what read_settings() finds: the shown values, the problems and the
// warnings, each under its variable.
class Reader {
  public:
    // Holds references to both arguments, so the lookup and the SettingsRead must outlive the
    // reader.
    Reader(const env::Lookup& lookup, SettingsRead& read) : lookup_(lookup), read_(read) {}

    // Asks the lookup anew at each call. No value means unset; a variable set to nothing gives an
    // empty string, which counts as set.
    [[nodiscard]] std::optional<std::string> raw(std::string_view name) const {
        return lookup_(name);
    }

    // The variable's value as a problem shows it: quoted, or "unset".
    [[nodiscard]] std::string value_of(std::string_view name) const {
        // The value goes out unmasked here, so a variable that may carry credentials needs an
        // overload that takes the value already masked.
        const std::optional<std::string> value = raw(name);
        return value ? text::quoted(*value) : std::string("unset");
    }

    // The set flag comes from the variable of this exact name. Where the value came from
    // elsewhere, use the overload that takes the flag.
    void show(std::string_view name, std::string value) {
        show(name, std::move(value), raw(name).has_value());
    }
    void show(std::string_view name, std::string value, bool set) {
        read_.shown.push_back({std::string(name), std::move(value), set});
    }

    // A value the start fails with: shown as invalid, the start's reason kept.
    void invalid(std::string_view name, std::string reason) {
        // For variables without secrets, since the raw value is shown. LIVE_NATS_URL uses the
        // overload below with a masked text instead.
        invalid(name, std::move(reason), value_of(name));
    }
    void invalid(std::string_view name, std::string reason, std::string value) {
        // Shown as it is, unset or not: no default stands in for it.
        show(name, value + " (invalid)", true);
        // The value is moved only now, after the shown line has been built from it.
        problem(name, std::move(reason), std::move(value));
    }

    // With fails_start false the problem is reported but start_failure() passes over it, as for a
    // WS_URL with the wrong scheme.
    void problem(std::string_view name, std::string reason, std::string value,
                 bool fails_start = true) {
        read_.problems.push_back(
            {std::string(name), std::move(value), std::move(reason), fails_start});
    }

    void warn(std::string_view name, std::string reason) {
        warn(name, std::move(reason), value_of(name));
    }
    void warn(std::string_view name, std::string reason, std::string value) {
        // Warnings have a list of their own that start_failure() does not search, so a warning
        // cannot fail the start.
        read_.warnings.push_back({std::string(name), std::move(value), std::move(reason), false});
    }

    // What has been shown so far, for a later setting that changes what an
    // earlier one means.
    std::vector<ShownSetting>& shown() noexcept { return read_.shown; }

  private:
    const env::Lookup& lookup_;
    SettingsRead& read_;
};

// Keeps the names and hides the values: "token=abc&v=2&flag" keeps "token=", "&v=" and "&flag",
// with the mask after each equals sign. Only the first equals sign of a pair splits it, so a value
// that holds another one is hidden whole.
std::string masked_query(std::string_view query) {
    std::string out;
    for (bool first = true;; first = false) {
        const std::size_t amp = query.find('&');
        // On the last pair amp is npos, and substr then takes all that is left.
        const std::string_view pair = query.substr(0, amp);
        out += first ? "" : "&";
        const std::size_t equals = pair.find('=');
        out += pair.substr(0, equals);
        if (equals != std::string_view::npos) {
            out += '=';
            out += logging::mask;
        }
        // Must return before the remove_prefix below: npos + 1 wraps to 0, nothing would be
        // removed and the loop would not end.
        if (amp == std::string_view::npos) {
            return out;
        }
        query.remove_prefix(amp + 1);
    }
}

// A URL as the check shows it: credentials and query values masked (a query
// may carry a token).
std::string masked_url(client::Url url) {
    // The URL was taken by value, so the caller's copy keeps its credentials. One mask stands for
    // both name and password, so the text does not tell whether there was a password.
    if (url.has_credentials()) {
        url.username = logging::mask;
        url.password.clear();
    }
    if (url.query) {
        url.query = masked_query(*url.query);
    }
    return url.href();
}

std::string built_in_upstream(const client::UpstreamSettings& upstream) {
    const std::string base = upstream.base;
    return "the built-in upstream, negotiated: " + std::string(upstream.secure ? "https" : "http") +
           "://" + base + "/negotiate, then " + (upstream.secure ? "wss" : "ws") + "://" + base +
           "/connect";
}

// WS_URL, read as the client reads it at each connection attempt.
void read_upstream_url(Reader& r, const client::UpstreamSettings& upstream) {
    // A value that parses as a URL ends the function early, usable or not. The other cases (unset,
    // empty, not UTF-8, not a URL) all mean the built-in upstream and go on to the check of its
    // host at the end.
    const std::string_view name = "WS_URL";
    const std::optional<std::string> value = r.raw(name);
    const std::string built_in = built_in_upstream(upstream);
    auto fall_back = [&](const std::string& why, const std::string& shown) {
        r.show(name, "ignored (" + why + "): " + built_in);
        r.warn(name, "ignored, " + why + ": the built-in upstream is negotiated with instead",
               shown);
    };
    if (!value) {
        r.show(name, built_in);
    } else if (value->empty()) {
        // Empty is treated like unset, without the warning that an ignored value gets.
        r.show(name, "empty: " + built_in);
    } else if (!text::is_valid_utf8(*value)) {
        // Tested before the value is parsed or quoted; the bytes are not valid text, so only their
        // number is shown.
        fall_back("not valid UTF-8", "(" + std::to_string(value->size()) + " bytes)");
    } else if (const std::optional<client::Url> url = client::parse_url(*value); !url) {
        // There is no parsed URL to mask by its parts here, so the credentials are looked for in
        // the plain text.
        fall_back("not an absolute URL such as wss://host/path",
                  text::quoted(mask_credentials(*value)));
    } else {
        // An opaque URL ("user:secret@host" reads as the scheme "user") keeps
        // what looks like credentials in its path.
        const std::string shown = text::quoted(mask_credentials(masked_url(*url)));
        // The value is kept and not replaced by the built-in upstream. The problem does not fail
        // the start: the service can run while its connection attempts fail.
        if (url->scheme != "ws" && url->scheme != "wss") {
            r.show(name, shown + " (unusable)");
            r.problem(name,
                      "every connection attempt would fail: the upstream URL must be a ws:// or "
                      "wss:// URL, not " +
                          url->scheme + ":",
                      shown, false);
        } else {
            // A ws: or wss: URL always has a host: the parser refuses one without.
            r.show(name, shown + ", used as it is, without a negotiation");
        }
        // The built-in upstream is not in use on this path, so the warning about its host must not
        // be reached.
        return;
    }
    // The built-in upstream's default host reaches nothing on purpose.
    const std::string host = upstream.base.substr(0, upstream.base.find_first_of(":/"));
    // The host is the base up to its first colon or slash: "up.invalid:443/x" gives "up.invalid".
    // The top-level name "invalid" is reserved and does not resolve; the dot in the suffix keeps a
    // name such as "notinvalid" from matching.
    if (host == "invalid" || host.ends_with(".invalid")) {
        r.warn(name,
               "the built-in upstream " + text::quoted(upstream.base) +
                   " of this build reaches nothing: set WS_URL, or build with LIVE_UPSTREAM_BASE",
               r.value_of(name));
    }
}

// The negotiate request's proxies and the trust store, shown when set.
void read_connection_extras(Reader& r, const client::UpstreamSettings& upstream) {
    // Points at the settings' own optionals, so the text shown is what was read into the settings,
    // not a second lookup.
    const std::pair<const char*, const std::optional<std::string>*> proxies[] = {
        {"HTTP_PROXY", &upstream.proxies.http},
        {"HTTPS_PROXY", &upstream.proxies.https},
        {"ALL_PROXY", &upstream.proxies.all},
        {"NO_PROXY", &upstream.proxies.no_proxy},
    };
    for (const auto& [name, value] : proxies) {
        // One star reaches the optional, two reach its text. The set flag is given as true because
        // the value may come from the lower-case name while the upper-case one is unset.
        if (*value) {
            // The lower-case name wins when both are set; either way the
            // value shown is the one in force.
            r.show(name, text::quoted(mask_credentials(**value)) + " (the negotiate request)",
                   true);
        }
    }
    if (upstream.trust.ca_file) {
        r.show("SSL_CERT_FILE", text::quoted(*upstream.trust.ca_file));
        std::error_code error;
        // The overload with an error code returns false where the other would throw, for example
        // when a directory on the way may not be searched. access() then tests the right to read
        // the file.
        if (!std::filesystem::is_regular_file(*upstream.trust.ca_file, error) ||
            ::access(upstream.trust.ca_file->c_str(), R_OK) != 0) {
            r.warn("SSL_CERT_FILE",
                   "no readable file there: every TLS connection to the upstream would fail");
        }
    }
    // Only shown: the directory is not looked at here.
    if (upstream.trust.ca_dir) {
        r.show("SSL_CERT_DIR", text::quoted(*upstream.trust.ca_dir));
    }
}

// What a browser sends as its origin: a lower-case scheme, "://" and a host
// (with a port), nothing after it; or "null".
bool looks_like_an_origin(std::string_view entry) {
    if (entry == "null") {
        return true;
    }
    const std::size_t separator = entry.find("://");
    if (separator == std::string_view::npos || separator == 0 || separator + 3 == entry.size()) {
        return false;
    }
    return std::none_of(entry.begin(), entry.end(),
                        [](char c) {
                            return (c >= 'A' && c <= 'Z') || c == ' ' || c == '\t' || c == '?' ||
                                   c == '#';
                        }) &&
           entry.find('/', separator + 3) == std::string_view::npos;
}

// On an error the policy is left as it was. Otherwise the policy is final once assigned, and the
// rest of the function only explains it to the reader of the report.
void read_origins(Reader& r, const env::Lookup& lookup, CorsPolicy& policy) {
    const std::string_view name = "ORIGIN";
    const env::Var origin = env::var(name, lookup);
    auto cors = cors_layer(origin);
    if (!cors) {
        r.invalid(name, std::move(cors).error());
        return;
    }
    policy = std::move(cors).value();
    // Returns before the walk below, which would take the empty string for one empty entry and
    // warn about it.
    if (origin.value.empty()) {
        r.show(name, "empty: no origin is allowed");
        return;
    }
    std::string listed;
    for (const std::string& entry : policy.origins) {
        listed += listed.empty() ? "" : ", ";
        listed += text::quoted(entry);
    }
    r.show(name, listed.empty() ? "no origin is allowed" : listed);
    // The pieces as the policy splits them: the kept ones are its entries,
    // in order.
    std::size_t kept = 0;
    // A view into origin, which lives until the function returns.
    std::string_view rest = origin.value;
    // Numbers count the pieces as written, dropped ones included, so that a warning's number can
    // be found in the variable.
    for (std::size_t number = 1;; ++number) {
        const std::size_t semicolon = rest.find(';');
        const std::string_view piece = rest.substr(0, semicolon);
        const std::string entry = "entry " + std::to_string(number) + " " + text::quoted(piece);
        // Each piece is compared with the next kept entry only. With pieces A, B, C and a policy
        // of A and C, A matches and kept becomes 1, B differs from C and is reported as dropped,
        // then C matches.
        if (kept < policy.origins.size() && policy.origins[kept] == piece) {
            ++kept;
            if (piece.empty()) {
                r.warn(name, "entry " + std::to_string(number) + " is empty: it matches no origin");
            } else if (!looks_like_an_origin(piece)) {
                r.warn(name, entry +
                                 " matches no browser: an origin is scheme://host[:port] in "
                                 "lower case, without blanks, a path or a final \"/\"");
            }
        } else {
            r.warn(name, entry + " is dropped: it holds a control character");
        }
        if (semicolon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(semicolon + 1);
    }
}

// The four limits are read independently: an invalid one leaves its field untouched and the others
// are still read. In each, an error means a bad value, and a success without a number means that
// the default applies.
void read_limits(Reader& r, const env::Lookup& lookup, ConnectionLimits& limits,
                 std::uint64_t descriptor_limit) {
    // Serves as the upper bound of both connection limits, and as the default of the total.
    const std::uint64_t most = most_connections(descriptor_limit);
    auto timeout = whole_number(lookup, "LIVE_WRITE_TIMEOUT", 1, 86400, "seconds");
    if (!timeout) {
        r.invalid("LIVE_WRITE_TIMEOUT", std::move(timeout).error());
    } else {
        const std::uint64_t seconds = timeout->value_or(60);
        limits.write_timeout = std::chrono::seconds(seconds);
        r.show("LIVE_WRITE_TIMEOUT", std::to_string(seconds) + " s");
    }
    auto total = whole_number(lookup, "LIVE_MAX_CONNECTIONS", 1, most, "connections");
    if (!total) {
        r.invalid("LIVE_MAX_CONNECTIONS", std::move(total).error());
    } else {
        limits.max_connections = static_cast<std::size_t>(total->value_or(most));
        r.show("LIVE_MAX_CONNECTIONS", std::to_string(limits.max_connections) + " (at most " +
                                           std::to_string(most) + ": the descriptor limit " +
                                           std::to_string(descriptor_limit) + " less " +
                                           std::to_string(reserved_descriptors) + ")");
    }
    auto per_address =
        whole_number(lookup, "LIVE_MAX_CONNECTIONS_PER_ADDRESS", 1, most, "connections");
    if (!per_address) {
        r.invalid("LIVE_MAX_CONNECTIONS_PER_ADDRESS", std::move(per_address).error());
    } else {
        // Zero stands for no limit. The accepted range starts at 1, so zero comes from the default
        // and not from a number given.
        limits.max_connections_per_address = static_cast<std::size_t>(per_address->value_or(0));
        r.show("LIVE_MAX_CONNECTIONS_PER_ADDRESS",
               *per_address ? std::to_string(**per_address) : std::string("no limit"));
    }
    auto send_buffer =
        whole_number(lookup, "LIVE_SEND_BUFFER", 4096, std::uint64_t{64} * 1024 * 1024, "bytes");
    if (!send_buffer) {
        r.invalid("LIVE_SEND_BUFFER", std::move(send_buffer).error());
    } else {
        // The default is the value the field already holds, so it is changed where the limits are
        // declared, not here.
        limits.send_buffer = static_cast<std::size_t>(send_buffer->value_or(limits.send_buffer));
        r.show("LIVE_SEND_BUFFER",
               std::to_string(limits.send_buffer) + " bytes of send buffer per connection");
    }
}

// LIVE_NATS_URL as a problem shows it: quoted, each URL's credentials masked.
std::string masked_urls(const std::optional<std::string>& value) {
    if (!value) {
        return "unset";
    }
    std::string masked;
    std::string_view rest = *value;
    for (;;) {
        const std::size_t comma = rest.find(',');
        masked += mask_credentials(rest.substr(0, comma));
        if (comma == std::string_view::npos) {
            break;
        }
        masked += ',';
        rest.remove_prefix(comma + 1);
    }
    // Quoted last, so that the list reads as one value.
    return text::quoted(masked);
}

void read_feed(Reader& r, const env::Lookup& lookup, FeedSettings& feed) {
    // Read before the history settings, whose shown lines depend on feed.resume. If it is invalid,
    // they go by the value the field already had.
    if (auto resume = resume_setting(lookup); resume) {
        feed.resume = *resume;
        r.show("LIVE_RESUME", feed.resume
                                  ? std::string("on: events carry ids, streams resume from them")
                                  : std::string("off: events carry no ids"));
    } else {
        r.invalid("LIVE_RESUME", std::move(resume).error());
    }
    if (auto age = whole_number(lookup, "LIVE_HISTORY_SECONDS", 0, 3600, "seconds"); age) {
        // Zero is within the range. Without a number the field's own value stays in force.
        feed.history_age = std::chrono::seconds(age->value_or(feed.history_age.count()));
        // read_fleet() looks for this exact "unused" note at the end of the line and replaces it;
        // a change of the wording must be made in both places.
        r.show("LIVE_HISTORY_SECONDS", std::to_string(feed.history_age.count()) + " s" +
                                           (feed.resume ? "" : " (unused: LIVE_RESUME is off)"));
    } else {
        r.invalid("LIVE_HISTORY_SECONDS", std::move(age).error());
    }
    // The bound is 64 GiB, or 68719476736. The std::uint64_t at the start keeps the multiplication
    // from overflowing an int.
    if (auto bytes = whole_number(lookup, "LIVE_HISTORY_BYTES", 0,
                                  std::uint64_t{64} * 1024 * 1024 * 1024, "bytes");
        bytes) {
        feed.history_bytes = static_cast<std::size_t>(bytes->value_or(feed.history_bytes));
        r.show("LIVE_HISTORY_BYTES", std::to_string(feed.history_bytes) + " bytes" +
                                         (feed.resume ? "" : " (unused: LIVE_RESUME is off)"));
    } else {
        r.invalid("LIVE_HISTORY_BYTES", std::move(bytes).error());
    }
    if (auto sets = whole_number(lookup, "LIVE_MAX_TOPIC_SETS", 1, 4096, "topic sets"); sets) {
        feed.max_topic_sets = static_cast<std::size_t>(sets->value_or(feed.max_topic_sets));
        r.show("LIVE_MAX_TOPIC_SETS",
               std::to_string(feed.max_topic_sets) + " topic selections in use at once");
    } else {
        r.invalid("LIVE_MAX_TOPIC_SETS", std::move(sets).error());
    }
}

// Both variables are read before either is reported, so a bad server list does not hide a bad
// name.
void read_fleet(Reader& r, const env::Lookup& lookup, Settings& settings) {
    auto servers = fleet::nats_servers(lookup);
    auto name = fleet::fleet_name(lookup);
    if (!servers) {
        // The URLs may carry credentials, so the masked list is given in place of the raw value.
        r.invalid("LIVE_NATS_URL", servers.error(), masked_urls(r.raw("LIVE_NATS_URL")));
    } else if (!*servers) {
        r.show("LIVE_NATS_URL", "unset: the instance keeps its own upstream connection");
    } else {
        std::string shown;
        for (const std::string& server : **servers) {
            shown += (shown.empty() ? "" : ", ") + mask_credentials(server);
        }
        r.show("LIVE_NATS_URL", shown + ": one upstream connection for the fleet");
    }
    if (!name) {
        r.invalid("LIVE_FLEET", std::move(name).error());
        // settings.fleet stays unset when the name is invalid, even if the servers were good.
        return;
    }
    // Two tests: the first that the list could be read, the second that there is one.
    const bool in_fleet = servers && *servers;
    r.show("LIVE_FLEET",
           text::quoted(*name) + (in_fleet ? ": stream " + *name + "_feed, buckets " + *name +
                                                 "_lease and " + *name + "_state"
                                           : std::string(" (unused: LIVE_NATS_URL is unset)")));
    if (in_fleet) {
        // Moves the servers and the name away, so it has to come after the lines that show them.
        settings.fleet = fleet::FleetSettings{std::move(**servers), std::move(*name)};
        // Without ids the history is unused, but the fleet's stream keeps
        // messages for as long.
        for (ShownSetting& shown : r.shown()) {
            constexpr std::string_view unused = " (unused: LIVE_RESUME is off)";
            // The suffix test leaves the line alone when resuming is on, or when the value was
            // invalid and the line ends in "(invalid)".
            if (shown.variable == "LIVE_HISTORY_SECONDS" && shown.value.ends_with(unused)) {
                // "300 s (unused: LIVE_RESUME is off)" is cut back to "300 s" before the new note
                // is added.
                shown.value.resize(shown.value.size() - unused.size());
                shown.value += " (how long the fleet's stream keeps messages, at least 120 s)";
            }
        }
    }
}

}  // namespace

const SettingProblem* SettingsRead::start_failure() const noexcept {
    // The first in the order of reading that fails the start. The pointer leads into problems, so
    // it holds only while that list lives and is not changed; null when nothing fails the start.
    const auto found = std::find_if(problems.begin(), problems.end(),
                                    [](const SettingProblem& p) { return p.fails_start; });
    return found == problems.end() ? nullptr : &*found;
}

std::string mask_credentials(std::string_view text) {
    const std::size_t scheme_end = text.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
    // The last "@" is taken, so a password that holds one itself is hidden whole.
    const std::size_t at = text.substr(0, end).rfind('@');
    // The second test drops an "@" that stands before "://", where no credentials can be.
    if (at == std::string_view::npos || at < start) {
        return std::string(text);
    }
    return std::string(text.substr(0, start)) + std::string(logging::mask) +
           std::string(text.substr(at));
}

// Gives a result even when values are bad: the caller has to ask start_failure() before it uses
// the settings.
SettingsRead read_settings(const env::Lookup& lookup, std::uint64_t descriptor_limit) {
    SettingsRead read;
    // This reference and the reader both write into the local result, so they are of use only
    // until it is returned.
    Settings& settings = read.settings;
    Reader r(lookup, read);

    // The log first: the start cannot report anything without it.
    if (auto format = log_format(lookup); format) {
        settings.log_format = *format;
        r.show("LIVE_LOG_FORMAT", *format == logging::Format::json ? "json" : "text");
    } else {
        r.invalid("LIVE_LOG_FORMAT", std::move(format).error());
    }
    settings.log = log_settings(lookup);
    if (settings.log.directives.empty()) {
        r.show("LIVE_LOG", "ERROR lines only");
    } else {
        r.show("LIVE_LOG", text::quoted(settings.log.directives));
        const std::string_view prefix = "LIVE_LOG: ";
        // Parsed only for its notices; the filter itself is dropped. The loop binds to a data
        // member of the temporary, which keeps the whole temporary alive until the loop ends.
        for (std::string& notice : logging::Filter::parse(settings.log.directives).notices) {
            // The warning is already filed under LIVE_LOG, so a notice that starts with that name
            // loses it.
            r.warn("LIVE_LOG", notice.starts_with(prefix) ? notice.substr(prefix.size()) : notice);
        }
    }
    r.show("NO_COLOR", settings.log.colour ? "colours on" : "colours off");

    // The address as the start-up line shows it; it is parsed where the start
    // binds it, below.
    const env::Var address = env::var("LIVE_ADDRESS", lookup);
    settings.address = address.has_text() ? address.value : std::string(default_address);
    // Shown before it is checked; if the check at the end fails, this line is amended.
    r.show("LIVE_ADDRESS", text::quoted(settings.address));
    if (address.state == env::Var::State::not_unicode) {
        r.warn("LIVE_ADDRESS", "not valid UTF-8: the default " + text::quoted(default_address) +
                                   " is used instead");
    }

    if (auto metrics = metrics_address(lookup); metrics) {
        settings.metrics_address = std::move(metrics).value();
        // A success without an address means that the metrics are off, which is not an error.
        r.show("METRICS_ADDRESS", settings.metrics_address
                                      ? text::quoted(*settings.metrics_address) + ", /metrics"
                                      : std::string("off: no metrics listener, nothing counted"));
    } else {
        r.invalid("METRICS_ADDRESS", std::move(metrics).error());
    }

    settings.upstream = upstream_settings(lookup);
    read_upstream_url(r, settings.upstream);
    read_connection_extras(r, settings.upstream);
    if (auto values = max_message_values(lookup); values) {
        settings.upstream.max_message_values = *values;
        r.show("LIVE_MAX_MESSAGE_VALUES",
               std::to_string(*values) + " JSON values at most in one upstream message");
    } else {
        r.invalid("LIVE_MAX_MESSAGE_VALUES", std::move(values).error());
    }

    read_origins(r, lookup, settings.cors);
    read_limits(r, lookup, settings.limits, descriptor_limit);
    read_feed(r, lookup, settings.feed);
    if (auto age = ready_max_age(lookup); age) {
        settings.ready_max_age = *age;
        r.show("LIVE_READY_MAX_AGE",
               std::to_string(age->count()) + " s: /ready answers 503 past this silence");
    } else {
        r.invalid("LIVE_READY_MAX_AGE", std::move(age).error());
    }

    // Has to follow read_feed(): it rewrites the history line shown there, and would find nothing
    // to rewrite if it ran first.
    read_fleet(r, lookup, settings);

    // Checked last, so its problem comes after the others and start_failure() names it only when
    // nothing before it fails the start.
    if (!http::parse_listen_address(settings.address)) {
        r.problem("LIVE_ADDRESS", "invalid socket address", text::quoted(settings.address));
        // The line shown earlier is amended in place; Reader::invalid() would add a second one for
        // the same variable.
        for (ShownSetting& shown : read.shown) {
            if (shown.variable == "LIVE_ADDRESS") {
                shown.value += " (invalid)";
            }
        }
    }
    return read;
}

}  // namespace live
