// The connection supervisor: keeps one upstream connection open for ever and
// hands every message on through a bounded channel.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/message.hpp"
#include "result/result.hpp"

namespace client {
struct UpstreamSettings;  // client/client.hpp
}  // namespace client

namespace client::manager {

// The messages of one open upstream connection, in arrival order. Releasing
// the source releases the connection.
class MessageSource {
  public:
    virtual ~MessageSource() = default;
    // The next message, or nothing once the connection has ended. Cancellable.
    virtual boost::asio::awaitable<std::optional<Message>> next() = 0;
};

// One connection attempt: an open, subscribed stream, or the failure in its
// debug form.
using ConnectResult = result::Result<std::unique_ptr<MessageSource>, std::string>;
using Connect = std::function<boost::asio::awaitable<ConnectResult>()>;

struct Options {
    std::chrono::steady_clock::duration pause = std::chrono::seconds(3);
    std::chrono::steady_clock::duration silence_limit = std::chrono::seconds(30);
    // Opens one connection, for example upstream_connect(settings).
    Connect connect;
};

// Lets a consumer ask the supervisor to drop the current connection and open a
// new one (whose reply to the subscription rebuilds the live state). Safe from
// any thread; the supervisor acts on it after the message it is handing on.
class ReconnectRequest {
  public:
    void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
    bool take() noexcept { return requested_.exchange(false, std::memory_order_relaxed); }

  private:
    std::atomic<bool> requested_{false};
};

class SupervisorChannel;

// The receiving end of the supervisor channel as a stream of messages.
class SupervisedStream {
  public:
    SupervisedStream(std::shared_ptr<SupervisorChannel> channel,
                     std::shared_ptr<ReconnectRequest> reconnect);
    SupervisedStream(SupervisedStream&&) noexcept;
    SupervisedStream& operator=(SupervisedStream&&) noexcept;
    ~SupervisedStream();

    // The next message, in the order sent; nothing once the supervisor is gone
    // and every message has been read. Must not be cancelled.
    boost::asio::awaitable<std::optional<MessagePtr>> next();

    // For the state keeper: a handle that makes the supervisor reconnect.
    [[nodiscard]] std::shared_ptr<ReconnectRequest> reconnect_request() const { return reconnect_; }

  private:
    std::shared_ptr<SupervisorChannel> channel_;
    std::shared_ptr<ReconnectRequest> reconnect_;
};

// True for an update of "sessionInfo" whose document has a member "name"
// (whatever its value): the upstream announces a new session.
[[nodiscard]] bool check_restart(const Message& message);

// Starts the supervisor task on executor and returns the receiving end of its
// channel (32 messages; the supervisor waits while it is full). The first
// connection attempt starts after the pause.
[[nodiscard]] SupervisedStream manage(boost::asio::any_io_executor executor, Options options);

// The same with the production durations: the 3-second pause, the 30-second
// silence limit, and upstream_connect(upstream).
[[nodiscard]] SupervisedStream manage(boost::asio::any_io_executor executor,
                                      UpstreamSettings upstream);

// Connection attempts to the upstream of the settings: the WS_URL override, or
// the upstream at settings.base after a negotiation; then the subscription.
[[nodiscard]] Connect upstream_connect(UpstreamSettings settings);

}  // namespace client::manager

namespace client {
using manager::manage;
}  // namespace client
