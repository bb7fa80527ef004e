#include "redirector.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace client_test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A request head larger than this is no request of the negotiation.
constexpr std::size_t head_limit = 64 * 1024;

}  // namespace

struct Redirector::Impl {
    explicit Impl(Options o) : options(std::move(o)) {}

    Options options;
    // Outlives the connections, which go with the loop.
    std::optional<ssl::context> tls;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::atomic<std::size_t> requests{0};
    std::thread thread;

    // Reads one request head and answers it with the redirect.
    template <class Stream>
    asio::awaitable<void> answer(Stream& stream) {
        asio::streambuf head(head_limit);
        auto [read_ec, n] = co_await asio::async_read_until(stream, head, "\r\n\r\n", use_tuple);
        if (read_ec) {
            co_return;
        }
        requests.fetch_add(1);
        const std::string response = "HTTP/1.1 302 Found\r\nLocation: " + options.location +
                                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(response), use_tuple);
    }

    asio::awaitable<void> serve_plain(tcp::socket socket) { co_await answer(socket); }

    asio::awaitable<void> serve_tls(tcp::socket socket) {
        ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
        if (!ec) {
            co_await answer(stream);
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) {
                co_return;
            }
            if (tls) {
                asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(io, serve_plain(std::move(socket)), asio::detached);
            }
        }
    }
};

Redirector::Redirector(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    Impl& impl = *impl_;
    if (!impl.options.cert_file.empty() && !impl.options.key_file.empty()) {
        impl.tls.emplace(ssl::context::tls_server);
        impl.tls->use_certificate_chain_file(impl.options.cert_file);
        impl.tls->use_private_key_file(impl.options.key_file, ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl.acceptor.open(endpoint.protocol());
    impl.acceptor.bind(endpoint);
    impl.acceptor.listen();
    impl.port = impl.acceptor.local_endpoint().port();
    asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
    impl.thread = std::thread([&impl] { impl.io.run(); });
}

Redirector::~Redirector() {
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t Redirector::port() const noexcept {
    return impl_->port;
}

std::string Redirector::base() const {
    return "127.0.0.1:" + std::to_string(port()) + "/signalr";
}

std::size_t Redirector::requests() const noexcept {
    return impl_->requests.load();
}

}  // namespace client_test
