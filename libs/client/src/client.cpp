// Endpoint constants, error values and the upgrade request.
#include <array>
#include <random>

#include <boost/asio/use_awaitable.hpp>

#include "client/client.hpp"
#include "client_internal.hpp"
#include "log/log.hpp"
#include "text/quote.hpp"

namespace client {

// The value comes from a macro, so the build decides it.
const std::string_view UPSTREAM_BASE = LIVE_UPSTREAM_BASE;

// Sent as it stands in one text message once the handshake is done, line breaks and indentation
// included. "A" is the argument list, and its single argument is itself the list of topics, hence
// the double brackets.
const std::string_view subscribe_frame = R"({
    "H": "Streaming",
    "M": "Subscribe",
    "A": [[
        "Heartbeat",
        "CarData.z",
        "Position.z",
        "ExtrapolatedClock",
        "TopThree",
        "RcmSeries",
        "TimingStats",
        "TimingAppData",
        "WeatherData",
        "TrackStatus",
        "SessionStatus",
        "DriverList",
        "RaceControlMessages",
        "SessionInfo",
        "SessionData",
        "LapCount",
        "TimingData",
        "TeamRadio",
        "PitLaneTimeCollection",
        "ChampionshipPrediction"
    ]],
    "I": 1
})";

namespace {

constexpr std::string_view target = "client";

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind; until that kind gets a case it prints as "Unknown".
std::string_view kind_name(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::url:
            return "Url";
        case Error::Kind::timeout:
            return "Timeout";
        case Error::Kind::http:
            return "Http";
        case Error::Kind::json:
            return "Json";
        case Error::Kind::websocket:
            return "WebSocket";
    }
    return "Unknown";
}

// Header names match whatever their case, so "Cookie" equals "cookie". Only A to Z are folded, by
// hand, which keeps the result independent of the locale.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Encodes 16 random bytes in base64, the form a WebSocket key must have. Padding to 18 bytes gives
// six whole groups of three, so the loop needs no special case for the tail and yields 24
// characters.
std::string random_key() {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::random_device device;
    std::array<unsigned char, 18> bytes{};  // 16 random bytes, two zero pad bytes
    for (std::size_t i = 0; i < 16; ++i) {
        bytes[i] = static_cast<unsigned char>(device());
    }
    std::string key;
    for (std::size_t i = 0; i < 18; i += 3) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        key += alphabet[(v >> 18) & 63];
        key += alphabet[(v >> 12) & 63];
        key += alphabet[(v >> 6) & 63];
        key += alphabet[v & 63];
    }
    // 16 bytes are 128 bits and fill 22 characters of 6 bits (132, the last four zero). The two
    // characters beyond come from the pad bytes alone, so they are cut and "==" takes their place.
    key.resize(22);
    return key + "==";
}

}  // namespace

std::string Error::debug() const {
    std::string out(kind_name(kind_));
    out += " { message: ";
    out += text::quoted(message_);
    if (!detail_.empty()) {
        out += ", source: ";
        out += text::quoted(detail_);
    }
    out += " }";
    return out;
}

// Returns the first match as a pointer into headers, or null; use it before headers changes again,
// since an added entry may move the strings.
const std::string* UpgradeRequest::find(std::string_view name) const noexcept {
    for (const auto& [n, v] : headers) {
        if (same_name(n, name)) {
            return &v;
        }
    }
    return nullptr;
}

// An existing header keeps its position and its spelling and only gets the new value; a new one
// goes to the end. The order matters because the handshake sends the headers as listed here.
void UpgradeRequest::set(std::string_view name, std::string value) {
    for (auto& [n, v] : headers) {
        if (same_name(n, name)) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::string(name), std::move(value));
}

std::string detail::masked_url(const Url& url) {
    Url copy = url;
    // Either part alone is enough to mask both, so the output does not tell which of the two was
    // present.
    if (copy.has_credentials()) {
        copy.username = logging::mask;
        copy.password.clear();
    }
    if (copy.query) {
        // The mask is kept literal (not percent-encoded) so that it reads as one.
        std::string query;
        std::string_view rest = *copy.query;
        // Copies the query pair by pair: "a=1&connectionToken=xyz&b" keeps "a=1" and "b" and loses
        // only "xyz". The body runs at least once, so an empty query stays an empty query. The
        // views point into copy.query, which must not be replaced before the loop ends.
        for (bool first = true;; first = false) {
            std::size_t amp = rest.find('&');
            std::string_view pair = rest.substr(0, amp);
            if (!first) {
                query += '&';
            }
            // Without "=" the whole pair is the key, so a bare "connectionToken" is masked as
            // well.
            std::string_view key = pair.substr(0, pair.find('='));
            if (key == "connectionToken") {
                query += "connectionToken=";
                query += logging::mask;
            } else {
                query += pair;
            }
            if (amp == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(amp + 1);
        }
        copy.query = std::move(query);
    }
    return copy.href();
}

std::string detail::debug_request(const UpgradeRequest& request) {
    std::string out = "Request { method: " + request.method +
                      ", uri: " + text::quoted(masked_url(request.uri)) +
                      ", version: " + request.version + ", headers: {";
    bool first = true;
    for (const auto& [name, value] : request.headers) {
        out += first ? "" : ", ";
        first = false;
        out += text::quoted(name);
        out += ": ";
        out += text::quoted(same_name(name, "cookie") ? logging::mask : std::string_view(value));
    }
    out += "} }";
    return out;
}

// A missing host and an empty one both fail, as there would be nothing to connect to. Each call
// draws a fresh key.
Result<UpgradeRequest> upgrade_request_for(const Url& url) {
    if (!url.host || url.host->empty()) {
        return result::fail(Error(Error::Kind::websocket, "URL error: no host name in the URL"));
    }
    UpgradeRequest request;
    request.uri = url;
    request.headers = {
        {"Host", url.host_and_port()},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", random_key()},
    };
    return request;
}

// Takes the settings by value so that they live in the coroutine's frame across the negotiation.
boost::asio::awaitable<Result<UpgradeRequest>> create_request(UpstreamSettings settings) {
    LIVE_LOG_TRACE(target, "creating request");
    if (settings.ws_url) {
        // An override skips the negotiation, so its request carries only the five basic headers,
        // with no cookie or token. When env_url yields nothing, the normal path below is taken.
        if (std::optional<Url> url = env_url(settings.ws_url())) {
            co_return upgrade_request_for(*url);
        }
    }
    LIVE_LOG_TRACE(target, "no url detected");

    Result<Negotiation> negotiation = co_await negotiate(settings);
    if (!negotiation) {
        co_return result::fail(std::move(negotiation).error());
    }
    LIVE_LOG_TRACE(target, "", logging::masked("negotiation.token"),
                   logging::masked("negotiation.cookie"));

    std::string text = (settings.secure ? "wss://" : "ws://") + settings.base + "/connect";
    std::optional<Url> url = parse_url(text);
    if (!url) {
        co_return result::fail(Error(Error::Kind::url, "invalid URL", text));
    }
    const Negotiation& n = negotiation.value();
    // Set after parsing, so the encoded text goes into the URL as it is and the parser does not
    // process it again.
    url->query = form_urlencode({{"clientProtocol", client_protocol},
                                 {"transport", "webSockets"},
                                 {"connectionToken", n.token},
                                 {"connectionData", connection_data}});
    LIVE_LOG_TRACE(target, "", logging::text("url", detail::masked_url(*url)));

    Result<UpgradeRequest> request = upgrade_request_for(*url);
    if (!request) {
        co_return request;
    }
    // On the wire these follow the five WebSocket headers in this order.
    request->set("cookie", n.cookie);
    request->set("accept-encoding", "gzip,identity");
    request->set("user-agent", "BestHTTP");
    co_return request;
}

}  // namespace client
