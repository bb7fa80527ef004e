// The supervisor's connection attempts against the real upstream.
#include "client/client.hpp"
#include "client/supervisor.hpp"

namespace client::supervisor {

namespace asio = boost::asio;

namespace {

class ConnectionSource final : public MessageSource {
  public:
    explicit ConnectionSource(MessageStream stream) : stream_(std::move(stream)) {}
    asio::awaitable<std::optional<Message>> next() override { return stream_.next(); }

  private:
    MessageStream stream_;
};

asio::awaitable<ConnectResult> connect_upstream() {
    Result<Connection> connection = co_await init();
    if (!connection) {
        co_return ConnectResult(connection.error().debug());
    }
    co_return ConnectResult(
        std::make_unique<ConnectionSource>(parse_stream(std::move(connection).value())));
}

}  // namespace

Connect upstream_connect() {
    return [] { return connect_upstream(); };
}

}  // namespace client::supervisor
