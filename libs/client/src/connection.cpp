// The WebSocket connection: connect under a time limit, subscribe, and read
// the messages of the open connection.
#include <functional>
#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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

}  // namespace

struct Connection::Impl {
    std::shared_ptr<ssl::context> tls;  // outlives the socket (declared first)
    std::unique_ptr<PlainSocket> plain;
    std::unique_ptr<TlsSocket> secure;
    beast::flat_buffer buffer;

    asio::awaitable<error_code> write_text(std::string text) {
        if (plain) {
            plain->text(true);
            auto [ec, n] = co_await plain->async_write(asio::buffer(text), use_tuple);
            co_return ec;
        }
        secure->text(true);
        auto [ec, n] = co_await secure->async_write(asio::buffer(text), use_tuple);
        co_return ec;
    }

    // Reads one message into buffer; control frames are handled (pings
    // answered) by the WebSocket layer itself.
    asio::awaitable<error_code> read_message() {
        buffer.clear();
        // One large message must not pin its memory for the connection's life.
        if (buffer.capacity() > retained_buffer) {
            buffer.shrink_to_fit();
        }
        if (plain) {
            auto [ec, n] = co_await plain->async_read(buffer, use_tuple);
            co_return ec;
        }
        auto [ec, n] = co_await secure->async_read(buffer, use_tuple);
        co_return ec;
    }

    [[nodiscard]] bool got_text() const { return plain ? plain->got_text() : secure->got_text(); }
};

Connection::Connection(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

namespace {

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

// What the connect steps and the time limit share; used only on one strand.
struct Attempt {
    explicit Attempt(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::optional<Result<Connection>> result;
    asio::cancellation_signal cancel;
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

asio::awaitable<Result<Connection>> connect_steps_inner(
    UpgradeRequest request, TrustStore trust, std::chrono::steady_clock::time_point deadline) {
    auto executor = co_await asio::this_coro::executor;
    const Url& url = request.uri;
    const bool secure = url.scheme == "wss";
    if (!secure && url.scheme != "ws") {
        co_return result::fail(Error(Error::Kind::websocket, "URL error: unsupported URL scheme"));
    }
    const std::string host = url.host_name();
    const std::string port = url.port ? std::to_string(*url.port) : (secure ? "443" : "80");

    asio::ip::tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(host, port, use_tuple);
    if (resolve_ec) {
        co_return websocket_failure(resolve_ec);
    }
    beast::tcp_stream tcp(executor);
    // The stream's own expiry closes the socket at the deadline, so that steps
    // abandoned by the time limit do not keep a connection open.
    tcp.expires_at(deadline);
    auto [connect_ec, endpoint] = co_await tcp.async_connect(endpoints, use_tuple);
    if (connect_ec) {
        co_return websocket_failure(connect_ec);
    }

    auto impl = std::make_unique<Connection::Impl>();
    if (!secure) {
        impl->plain = std::make_unique<PlainSocket>(std::move(tcp));
        if (error_code ec = co_await upgrade(*impl->plain, request)) {
            co_return websocket_failure(ec);
        }
        beast::get_lowest_layer(*impl->plain).expires_never();
        co_return Connection(std::move(impl));
    }

    impl->tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (!detail::use_trust_store(impl->tls->native_handle(), trust)) {
        co_return websocket_failure(
            error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    }
    impl->secure = std::make_unique<TlsSocket>(std::move(tcp), *impl->tls);
    auto& layer = impl->secure->next_layer().next_layer();
    layer.set_verify_mode(ssl::verify_peer);
    layer.set_verify_callback(ssl::host_name_verification(host));
    error_code address_ec;
    asio::ip::make_address(host, address_ec);
    // Server name indication takes a host name, never an address.
    if (address_ec && !SSL_set_tlsext_host_name(layer.native_handle(), host.c_str())) {
        co_return websocket_failure(
            error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    }
    auto [handshake_ec] = co_await layer.async_handshake(ssl::stream_base::client, use_tuple);
    if (handshake_ec) {
        co_return websocket_failure(handshake_ec);
    }
    if (error_code upgrade_ec = co_await upgrade(*impl->secure, request)) {
        co_return websocket_failure(upgrade_ec);
    }
    beast::get_lowest_layer(*impl->secure).expires_never();
    co_return Connection(std::move(impl));
}

asio::awaitable<void> connect_steps(UpgradeRequest request, TrustStore trust,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::shared_ptr<Attempt> attempt) {
    Result<Connection> result =
        co_await connect_steps_inner(std::move(request), std::move(trust), deadline);
    attempt->result.emplace(std::move(result));
    attempt->timer.cancel();
}

// The completion handler of the connect steps. It holds the attempt, whose
// cancellation signal the spawned coroutine uses until it has completed.
struct KeepAlive {
    std::shared_ptr<Attempt> attempt;
    void operator()(const std::exception_ptr&) const noexcept {}
};

// Runs the connect steps against the limit. On time-out the steps are
// cancelled and left to finish on their own; whatever they produce is dropped.
asio::awaitable<Result<Connection>> connect_within(UpgradeRequest request, TrustStore trust,
                                                   std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    auto attempt = std::make_shared<Attempt>(executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    attempt->timer.expires_at(deadline);
    asio::co_spawn(executor, connect_steps(std::move(request), std::move(trust), deadline, attempt),
                   asio::bind_cancellation_slot(attempt->cancel.slot(), KeepAlive{attempt}));
    if (!attempt->result) {  // the steps may have finished already
        co_await attempt->timer.async_wait(use_tuple);
    }
    // A failure at the deadline (the stream's expiry) is the time limit too.
    if (attempt->result &&
        (attempt->result->has_value() || std::chrono::steady_clock::now() < deadline)) {
        Result<Connection> result = std::move(*attempt->result);
        attempt->result.reset();
        co_return result;
    }
    attempt->cancel.emit(asio::cancellation_type::terminal);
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
