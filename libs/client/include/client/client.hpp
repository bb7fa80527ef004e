// The upstream connection: where to connect (built-in endpoint or WS_URL),
// the negotiate request, the WebSocket upgrade with its subscription, and the
// stream of messages read from the open connection.
//
// Every step returns either its result or an Error value; nothing here throws
// across a coroutine boundary and nothing here logs a failure (the caller does).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include "client/message.hpp"
#include "client/url.hpp"
#include "data/json.hpp"
#include "result/result.hpp"

namespace client {

// Host (with an optional port) and path of the built-in upstream hub, without
// scheme: the negotiate and connect endpoints are formed from it.
extern const std::string_view UPSTREAM_BASE;

// The hub named in every request, and the protocol version.
inline constexpr std::string_view client_protocol = "1.5";
inline constexpr std::string_view connection_data = R"([{ "name": "Streaming" }])";

// The one text frame sent after the upgrade: the Subscribe invocation for the
// 20 topics, byte for byte as the upstream expects it.
extern const std::string_view subscribe_frame;

// A failure of a connection step, described in two forms: display() for
// people, debug() for the log's err field.
class Error {
  public:
    enum class Kind : std::uint8_t { url, timeout, http, json, websocket };

    Error(Kind kind, std::string message, std::string detail = {})
        : kind_(kind), message_(std::move(message)), detail_(std::move(detail)) {}

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The message alone: "negotiation HTTP request timed out".
    [[nodiscard]] const std::string& display() const noexcept { return message_; }
    // Kind, message and detail: Timeout { message: "ws connect timed out" }.
    [[nodiscard]] std::string debug() const;

  private:
    Kind kind_;
    std::string message_;
    std::string detail_;  // library error code and category, when there is one
};

// Either a value or an Error.
template <class T>
using Result = result::Result<T, Error>;

// The credentials of one connection, from one negotiation.
struct Negotiation {
    std::string token;   // "ConnectionToken" of the response; empty when unusable
    std::string cookie;  // the whole first set-cookie value; empty when missing or unusable
};

// The WebSocket upgrade request: the URL it goes to and its headers in wire
// order (Host, Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key,
// then any others).
struct UpgradeRequest {
    std::string method = "GET";
    Url uri;
    std::string version = "HTTP/1.1";
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of a header (names compared without regard to case), or null.
    [[nodiscard]] const std::string* find(std::string_view name) const noexcept;
    // Replaces the value of a header of that name, or appends it.
    void set(std::string_view name, std::string value);
};

// The trust store of both TLS clients (negotiate request and WebSocket).
struct TrustStore {
    // A PEM file of trusted certificates; unset: OpenSSL's built-in file.
    std::optional<std::string> ca_file;
    // A folder of hashed certificates (several separated by ':'); unset:
    // OpenSSL's built-in folder.
    std::optional<std::string> ca_dir;
};

// The proxies of the negotiate request (the WebSocket connects directly).
// Empty values count as unset.
struct Proxies {
    std::optional<std::string> http = std::nullopt;   // for http URLs
    std::optional<std::string> https = std::nullopt;  // for https URLs
    std::optional<std::string> all = std::nullopt;    // when the scheme's own is unset
    // Hosts reached without a proxy, in libcurl's NO_PROXY form.
    std::optional<std::string> no_proxy = std::nullopt;
};

// Where and how the connection steps work. The entry fills it from the
// environment; tests point it at a loopback server and shorten the limits.
struct UpstreamSettings {
    // The override of the WebSocket URL (the value of WS_URL, nothing when it
    // is unset), asked afresh at every connection attempt; unset: none.
    std::function<std::optional<std::string>()> ws_url;
    std::string base = std::string(UPSTREAM_BASE);
    // https/wss; false selects http/ws (loopback tests without certificates).
    bool secure = true;
    TrustStore trust;
    Proxies proxies;
    std::chrono::milliseconds negotiate_head_limit{5000};
    // A negotiate body may arrive slowly, but a body from which nothing
    // arrives for this long is given up: a server that sent its head and then
    // fell silent would otherwise hold the connection attempts for ever.
    std::chrono::milliseconds negotiate_body_stall_limit{60000};
    // The whole negotiation, head and body, ends within this limit, and its
    // body is at most this large: an upstream that trickles or floods cannot
    // hold up the reconnects or exhaust memory.
    std::chrono::milliseconds negotiate_limit{30000};
    std::size_t negotiate_body_limit = 1024 * 1024;
    std::chrono::milliseconds connect_limit{10000};
    // JSON values that one upstream message may hold; a message of more is
    // dropped (message::parse).
    std::size_t max_message_values = data::default_max_values;
};

// The value of WS_URL (nothing when it is unset) as an absolute URL, parsed
// the way browsers parse URLs (client/url.hpp); nothing when it is unset, not
// UTF-8 or not an absolute URL.
[[nodiscard]] std::optional<Url> env_url(const std::optional<std::string>& value);

// application/x-www-form-urlencoded: letters, digits and *-._ kept, space as
// '+', every other byte as %XX (upper case); pairs joined by '&'.
[[nodiscard]] std::string form_urlencode(
    const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

// One negotiation with the upstream (a new HTTP client every call).
boost::asio::awaitable<Result<Negotiation>> negotiate(UpstreamSettings settings);

// The upgrade request: from the WS_URL override when it gives a usable URL,
// otherwise for the upstream at settings.base after a negotiation.
boost::asio::awaitable<Result<UpgradeRequest>> create_request(UpstreamSettings settings);

// The standard upgrade request for a URL (the five WebSocket headers, a fresh
// key); an error for a URL without a host.
[[nodiscard]] Result<UpgradeRequest> upgrade_request_for(const Url& url);

// An open WebSocket connection (TCP, TLS for wss). Releasing it closes the TCP
// connection without a close frame.
class Connection {
  public:
    struct Impl;

    explicit Connection(std::unique_ptr<Impl> impl) noexcept;
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    [[nodiscard]] Impl& impl() noexcept { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// Builds the request, connects under the connect limit, sends the Subscribe
// frame and returns the connection.
boost::asio::awaitable<Result<Connection>> init(UpstreamSettings settings);

// Turns the text of one frame into a message (message::parse in production).
using Parser = std::function<std::optional<Message>(std::string)>;

// The messages of one connection. next() skips frames that yield no message
// (binary frames, text that does not parse) and ends (nullopt) on close or
// on the first read error; after that it keeps answering nullopt.
//
// next() may be cancelled (terminal cancellation, e.g. by a time limit); the
// stream is then to be discarded.
class MessageStream {
  public:
    MessageStream(Connection connection, Parser parser);
    MessageStream(MessageStream&&) noexcept;
    MessageStream& operator=(MessageStream&&) noexcept;
    ~MessageStream();

    boost::asio::awaitable<std::optional<Message>> next();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Takes over the connection; its frames are parsed by message::parse, with
// the default limit of values or the one given.
[[nodiscard]] MessageStream parse_stream(Connection connection);
[[nodiscard]] MessageStream parse_stream(Connection connection, std::size_t max_values);
[[nodiscard]] MessageStream parse_stream_with(Connection connection, Parser parser);

}  // namespace client
