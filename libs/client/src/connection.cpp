// The WebSocket connection: connect under a time limit, subscribe, and read
// the messages of the open connection. A connection is one class template
// over its socket (plain or TLS WebSocket); the only choice between the two
// is made once, by the URL's scheme, when connecting.
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "client/client.hpp"
#include "client_internal.hpp"
#include "log/log.hpp"
#include "upgrade_key_stream.hpp"

namespace client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {

constexpr std::string_view target = "client";
constexpr auto use_awaitable = asio::use_awaitable;
constexpr auto use_tuple = asio::as_tuple(use_awaitable);

// Incoming messages are limited to 64 MiB; a larger one is a protocol error
// that ends the connection's message stream.
constexpr std::size_t message_limit = 64 * 1024 * 1024;

// Read buffer capacity kept between messages.
constexpr std::size_t retained_buffer = 1024 * 1024;

using PlainSocket = websocket::stream<detail::UpgradeKeyStream<beast::tcp_stream>>;
using TlsSocket = websocket::stream<detail::UpgradeKeyStream<beast::ssl_stream<beast::tcp_stream>>>;

result::Failure<Error> websocket_failure(const error_code& ec) {
    return result::fail(
        Error(Error::Kind::websocket, ec.message(),
              std::string(ec.category().name()) + ":" + std::to_string(ec.value())));
}

result::Failure<Error> tls_failure() {
    return websocket_failure(
        error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
}

}  // namespace

// What the message stream needs of a connection, whatever its socket.
struct Connection::Impl {
    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    virtual ~Impl() = default;

    virtual asio::awaitable<error_code> write_text(std::string text) = 0;
    // Reads one message into buffer; control frames are handled (pings
    // answered) by the WebSocket layer itself.
    virtual asio::awaitable<error_code> read_message() = 0;
    // Whether the message read last was a text message.
    [[nodiscard]] virtual bool got_text() const = 0;

    beast::flat_buffer buffer;
};

Connection::Connection(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

namespace {

// A connection over one kind of WebSocket socket.
template <class Socket>
class SocketConnection final : public Connection::Impl {
  public:
    // tls: the TLS context that the socket uses, which must outlive it; null
    // for a plain socket.
    template <class... SocketArgs>
    explicit SocketConnection(std::shared_ptr<ssl::context> tls, SocketArgs&&... args)
        : tls_(std::move(tls)), socket_(std::forward<SocketArgs>(args)...) {}

    [[nodiscard]] Socket& socket() noexcept { return socket_; }

    asio::awaitable<error_code> write_text(std::string text) override {
        socket_.text(true);
        auto [ec, n] = co_await socket_.async_write(asio::buffer(text), use_tuple);
        co_return ec;
    }

    asio::awaitable<error_code> read_message() override {
        buffer.clear();
        // One large message must not pin its memory for the connection's life.
        if (buffer.capacity() > retained_buffer) {
            buffer.shrink_to_fit();
        }
        auto [ec, n] = co_await socket_.async_read(buffer, use_tuple);
        co_return ec;
    }

    [[nodiscard]] bool got_text() const override { return socket_.got_text(); }

  private:
    std::shared_ptr<ssl::context> tls_;  // declared first: outlives the socket
    Socket socket_;
};

// A connection over the connected TCP stream, not yet upgraded; nothing when
// the TLS context cannot be set up.
std::unique_ptr<SocketConnection<PlainSocket>> over_tcp(std::type_identity<PlainSocket>,
                                                        beast::tcp_stream tcp, const TrustStore&) {
    return std::make_unique<SocketConnection<PlainSocket>>(nullptr, std::move(tcp));
}

std::unique_ptr<SocketConnection<TlsSocket>> over_tcp(std::type_identity<TlsSocket>,
                                                      beast::tcp_stream tcp,
                                                      const TrustStore& trust) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (!detail::use_trust_store(tls->native_handle(), trust)) {
        return nullptr;
    }
    ssl::context& context = *tls;
    return std::make_unique<SocketConnection<TlsSocket>>(std::move(tls), std::move(tcp), context);
}

// The steps between TCP and the upgrade: none for a plain socket.
asio::awaitable<error_code> secure(PlainSocket&, const std::string&) {
    co_return error_code();
}

// The TLS handshake, with the server's certificate checked for host.
asio::awaitable<error_code> secure(TlsSocket& socket, const std::string& host) {
    auto& layer = socket.next_layer().next_layer();
    layer.set_verify_mode(ssl::verify_peer);
    layer.set_verify_callback(ssl::host_name_verification(host));
    error_code address_ec;
    asio::ip::make_address(host, address_ec);
    // Server name indication takes a host name, never an address.
    if (address_ec && !SSL_set_tlsext_host_name(layer.native_handle(), host.c_str())) {
        co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    }
    auto [ec] = co_await layer.async_handshake(ssl::stream_base::client, use_tuple);
    co_return ec;
}

// Replaces the request that the WebSocket layer builds by ours, header for
// header in our order, our Sec-WebSocket-Key included: the one logged is the
// one sent. The layer checks the server's answer against a key of its own
// making, so the key layer below is told both keys (upgrade_key_stream.hpp).
struct UseOurHeaders {
    std::vector<std::pair<std::string, std::string>> headers;
    std::function<void(std::string_view sent, std::string_view layer)> keys_chosen;

    void operator()(websocket::request_type& req) const {
        const std::string layer_key(req[beast::http::field::sec_websocket_key]);
        for (auto it = req.begin(); it != req.end();) {
            it = req.erase(it);
        }
        for (const auto& [name, value] : headers) {
            req.insert(name, value);
            if (beast::http::string_to_field(name) == beast::http::field::sec_websocket_key) {
                keys_chosen(value, layer_key);
            }
        }
    }
};

template <class Socket>
asio::awaitable<error_code> upgrade(Socket& socket, const UpgradeRequest& request) {
    // Named locals: g++ 12 destroys temporaries of a co_await expression wrongly.
    const std::string* host_field = request.find("Host");
    const std::string host = host_field != nullptr ? *host_field : std::string();
    const std::string target = request.uri.target();
    socket.read_message_max(message_limit);
    auto& keys = socket.next_layer();
    socket.set_option(websocket::stream_base::decorator(UseOurHeaders{
        request.headers,
        [&keys](std::string_view sent, std::string_view layer) {
            keys.expect_upgrade(sent, layer);
        },
    }));
    auto [ec] = co_await socket.async_handshake(host, target, use_tuple);
    co_return ec;
}

// Secures the TCP stream when the socket calls for it and upgrades it.
template <class Socket>
asio::awaitable<Result<Connection>> open_over(beast::tcp_stream tcp, UpgradeRequest request,
                                              TrustStore trust, std::string host) {
    std::unique_ptr<SocketConnection<Socket>> connection =
        over_tcp(std::type_identity<Socket>(), std::move(tcp), trust);
    if (!connection) {
        co_return tls_failure();
    }
    Socket& socket = connection->socket();
    if (error_code ec = co_await secure(socket, host)) {
        co_return websocket_failure(ec);
    }
    if (error_code ec = co_await upgrade(socket, request)) {
        co_return websocket_failure(ec);
    }
    beast::get_lowest_layer(socket).expires_never();
    co_return Connection(std::move(connection));
}

// Resolves, connects and opens the connection. Gives nothing only when it
// cannot run at all (co_spawn wants a default value; a connection has none).
asio::awaitable<std::optional<Result<Connection>>> connect_steps(
    UpgradeRequest request, TrustStore trust, std::chrono::steady_clock::time_point deadline) {
    // Cancelled (by the limit, or a stop), a step ends with its error like
    // any failed step, instead of the next one throwing.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto executor = co_await asio::this_coro::executor;
    const Url& url = request.uri;
    const bool secure = url.scheme == "wss";
    if (!secure && url.scheme != "ws") {
        co_return result::fail(Error(Error::Kind::websocket, "URL error: unsupported URL scheme"));
    }
    std::string host = url.host_name();
    const std::string port = url.port ? std::to_string(*url.port) : (secure ? "443" : "80");

    asio::ip::tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(host, port, use_tuple);
    if (resolve_ec) {
        co_return websocket_failure(resolve_ec);
    }
    beast::tcp_stream tcp(executor);
    // The stream's own expiry closes the socket at the deadline, so that no
    // step outlasts the time limit, whether it heeds cancellation or not.
    tcp.expires_at(deadline);
    auto [connect_ec, endpoint] = co_await tcp.async_connect(endpoints, use_tuple);
    if (connect_ec) {
        co_return websocket_failure(connect_ec);
    }
    if (secure) {
        co_return co_await open_over<TlsSocket>(std::move(tcp), std::move(request),
                                                std::move(trust), std::move(host));
    }
    co_return co_await open_over<PlainSocket>(std::move(tcp), std::move(request), std::move(trust),
                                              std::move(host));
}

// The connect steps raced against the limit, in one parallel group: the
// first to finish cancels the other, and the group waits for both.
asio::awaitable<Result<Connection>> connect_within(UpgradeRequest request, TrustStore trust,
                                                   std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(executor, deadline);
    auto steps = asio::co_spawn(
        executor, connect_steps(std::move(request), std::move(trust), deadline), asio::deferred);
    auto group =
        asio::experimental::make_parallel_group(std::move(steps), timer.async_wait(asio::deferred));
    auto [order, failure, connected, timer_ec] =
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), use_awaitable);
    if (failure) {
        std::rethrow_exception(failure);
    }
    // A connection made as the limit passed is kept; a failure at the
    // deadline (the stream's expiry, or the cancellation) is the time limit.
    if (connected && (connected->has_value() ||
                      (order[0] == 0 && std::chrono::steady_clock::now() < deadline))) {
        co_return std::move(*connected);
    }
    co_return result::fail(Error(Error::Kind::timeout, "ws connect timed out"));
}

// Everything of one init call runs on one strand, so the connect steps and
// their time limit never race. The result goes into a slot that the caller
// reads: co_spawn would need a default value for it, and a connection has none.
using ConnectionSlot = std::shared_ptr<std::optional<Result<Connection>>>;

asio::awaitable<void> init_on_strand(UpstreamSettings settings, ConnectionSlot slot) {
    Result<UpgradeRequest> request = co_await create_request(settings);
    if (!request) {
        slot->emplace(result::fail(std::move(request).error()));
        co_return;
    }
    LIVE_LOG_DEBUG(target, "created request", logging::raw("req", detail::debug_request(*request)));

    Result<Connection> connection = co_await connect_within(
        std::move(request).value(), std::move(settings.trust), settings.connect_limit);
    if (!connection) {
        slot->emplace(std::move(connection));
        co_return;
    }
    LIVE_LOG_INFO(target, "connected");

    std::string frame(subscribe_frame);
    if (error_code ec = co_await connection->impl().write_text(std::move(frame))) {
        slot->emplace(websocket_failure(ec));
        co_return;
    }
    LIVE_LOG_INFO(target, "subscribed");
    slot->emplace(std::move(connection));
}

}  // namespace

asio::awaitable<Result<Connection>> init(UpstreamSettings settings) {
    auto executor = co_await asio::this_coro::executor;
    asio::any_io_executor strand = asio::make_strand(executor);
    auto slot = std::make_shared<std::optional<Result<Connection>>>();
    co_await asio::co_spawn(strand, init_on_strand(std::move(settings), slot), asio::use_awaitable);
    co_return std::move(**slot);
}

struct MessageStream::State {
    Connection connection;
    Parser parser;
    bool ended = false;
};

MessageStream::MessageStream(Connection connection, Parser parser)
    : state_(std::make_unique<State>(State{std::move(connection), std::move(parser)})) {}
MessageStream::MessageStream(MessageStream&&) noexcept = default;
MessageStream& MessageStream::operator=(MessageStream&&) noexcept = default;
MessageStream::~MessageStream() = default;

asio::awaitable<std::optional<Message>> MessageStream::next() {
    State& state = *state_;
    Connection::Impl& impl = state.connection.impl();
    while (!state.ended) {
        if (error_code ec = co_await impl.read_message()) {
            // Close, failure, a message over the limit, invalid UTF-8 in a
            // text message or cancellation: the stream ends here.
            state.ended = true;
            break;
        }
        if (!impl.got_text()) {
            continue;
        }
        std::string text = beast::buffers_to_string(impl.buffer.data());
        if (std::optional<Message> message = state.parser(std::move(text))) {
            co_return message;
        }
    }
    co_return std::nullopt;
}

MessageStream parse_stream(Connection connection) {
    return parse_stream(std::move(connection), data::default_max_values);
}

MessageStream parse_stream(Connection connection, std::size_t max_values) {
    return parse_stream_with(std::move(connection), [max_values](const std::string& text) {
        return message::parse(text, max_values);
    });
}

MessageStream parse_stream_with(Connection connection, Parser parser) {
    return MessageStream(std::move(connection), std::move(parser));
}

}  // namespace client
