#include "client/manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"

namespace client::manager {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view target = "client::manager";
constexpr std::size_t channel_capacity = 32;

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, MessagePtr)>;

std::string elapsed_debug(std::chrono::steady_clock::duration limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    return "Elapsed(" + std::to_string(ms) + "ms)";
}

}  // namespace

class SupervisorChannel {
  public:
    explicit SupervisorChannel(asio::any_io_executor executor)
        : channel(std::move(executor), channel_capacity) {}
    Channel channel;
};

bool check_restart(const Message& message) {
    const auto* updates = std::get_if<message::Updates>(&message);
    if (updates == nullptr) {
        return false;
    }
    for (const message::Update& update : updates->updates) {
        if (update.topic == "sessionInfo" && data::find_pointer(update.document, "/name")) {
            return true;
        }
    }
    return false;
}

namespace {

// Waits for the next message of the current connection under the silence limit.
// Gives the message, or nothing when the connection is to be given up (after
// logging why).
asio::awaitable<std::optional<Message>> next_within(MessageSource& stream,
                                                    asio::steady_timer& timer,
                                                    std::chrono::steady_clock::duration limit) {
    timer.expires_after(limit);
    auto first = co_await (stream.next() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
        LIVE_LOG_ERROR(target, "timeout while waiting for next message, restarting client",
                       logging::raw("err", elapsed_debug(limit)));
        co_return std::nullopt;
    }
    auto message = std::get<0>(std::move(first));
    if (!message) {
        LIVE_LOG_ERROR(target, "stream ended unexpectedly, restarting client");
    }
    co_return message;
}

// Reads one connection until it ends, falls silent, announces a new session or
// a consumer asks for a reconnect.
asio::awaitable<void> relay(MessageSource& stream, std::shared_ptr<SupervisorChannel> channel,
                            ReconnectRequest& reconnect,
                            std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        std::optional<Message> message = co_await next_within(stream, timer, limit);
        if (!message || check_restart(*message)) {
            co_return;
        }
        auto shared = std::make_shared<const Message>(std::move(*message));
        // Waits while the channel is full; fails only when the receiving end is
        // gone, and then the message is dropped.
        co_await channel->channel.async_send(boost::system::error_code(), std::move(shared),
                                             asio::as_tuple(asio::use_awaitable));
        if (reconnect.take()) {
            co_return;
        }
    }
}

asio::awaitable<void> supervise(std::shared_ptr<SupervisorChannel> channel,
                                std::shared_ptr<ReconnectRequest> reconnect, Options options) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        try {
            pause.expires_after(options.pause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));

            ConnectResult connected = co_await options.connect();
            if (!connected) {
                LIVE_LOG_ERROR(target, "error occored starting the client, restarting",
                               logging::raw("err", connected.error()));
                continue;
            }
            std::unique_ptr<MessageSource> stream = std::move(connected).value();
            reconnect->take();  // a request for the old connection is served by this one
            co_await relay(*stream, channel, *reconnect, options.silence_limit);
        } catch (const std::exception& e) {
            // Nothing may end the supervisor; an unexpected failure costs the
            // current connection only.
            LIVE_LOG_ERROR(target, "stream ended unexpectedly, restarting client",
                           logging::text("cause", e.what()));
        }
    }
}

}  // namespace

SupervisedStream::SupervisedStream(std::shared_ptr<SupervisorChannel> channel,
                                   std::shared_ptr<ReconnectRequest> reconnect)
    : channel_(std::move(channel)), reconnect_(std::move(reconnect)) {}
SupervisedStream::SupervisedStream(SupervisedStream&&) noexcept = default;
SupervisedStream& SupervisedStream::operator=(SupervisedStream&&) noexcept = default;

SupervisedStream::~SupervisedStream() {
    if (channel_) {
        // The supervisor's sends fail from now on instead of waiting for ever.
        channel_->channel.close();
    }
}

asio::awaitable<std::optional<MessagePtr>> SupervisedStream::next() {
    auto [error, message] =
        co_await channel_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) {
        co_return std::nullopt;
    }
    co_return message;
}

SupervisedStream manage(asio::any_io_executor executor, Options options) {
    auto channel = std::make_shared<SupervisorChannel>(executor);
    auto reconnect = std::make_shared<ReconnectRequest>();
    asio::co_spawn(executor, supervise(channel, reconnect, std::move(options)), asio::detached);
    return SupervisedStream(std::move(channel), std::move(reconnect));
}

}  // namespace client::manager
