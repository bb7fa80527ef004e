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

asio::awaitable<ConnectResult> connect_upstream(UpstreamSettings settings) {
    // Taken before settings is moved from, since parse_stream needs the limit once init has
    // finished.
    const std::size_t max_values = settings.max_message_values;
    Result<Connection> connection = co_await init(std::move(settings));
    if (!connection) {
        co_return result::fail(connection.error().debug());
    }
    co_return std::make_unique<ConnectionSource>(
        parse_stream(std::move(connection).value(), max_values));
}

}  // namespace

Connect upstream_connect(UpstreamSettings settings) {
    // The lambda is not mutable, so its settings are const and each call passes connect_upstream a
    // copy. The captured ones stay intact, and the supervisor can call this again for every
    // reconnect.
    return [settings = std::move(settings)] { return connect_upstream(settings); };
}

}  // namespace client::supervisor
