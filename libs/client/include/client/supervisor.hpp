// The connection supervisor: keeps one upstream connection open and hands
// every message on through a bounded channel, the supervisor channel.
//
// Its loop (run) pauses, connects, and reads the connection's messages under
// the silence limit, handing each on; when the connection cannot be opened,
// ends, falls silent, announces a new session, or a reconnect is asked for,
// it drops the connection and starts over. It never gives up by itself: only
// cancellation ends it. Its owner runs it as a task and reads the channel
// with next().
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

namespace client::supervisor {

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

// Told what becomes of each connection, on the supervisor's executor: the
// service counts it in its metrics.
class Observer {
  public:
    enum class Failure {
        connect,  // the attempt failed
        silence,  // the open connection fell silent for the silence limit
        closed,   // the open connection ended
    };

    Observer() = default;
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;
    virtual ~Observer() = default;

    // A connection attempt begins.
    virtual void attempt() noexcept = 0;
    // The attempt opened the connection.
    virtual void connected() noexcept = 0;
    // The attempt failed, or the open connection was given up for `failure`.
    virtual void failed(Failure failure) noexcept = 0;
    // The open connection was dropped for a new session, a reconnect asked
    // for, or a stop: no fault of the upstream.
    virtual void dropped() noexcept = 0;
};

struct Options {
    std::chrono::steady_clock::duration pause = std::chrono::seconds(3);
    // The pause before the first attempt of a run; unset: `pause`. An
    // instance that has just taken over a fleet's upstream connects at once.
    std::optional<std::chrono::steady_clock::duration> first_pause;
    std::chrono::steady_clock::duration silence_limit = std::chrono::seconds(30);
    // Opens one connection, for example upstream_connect(settings).
    Connect connect;
    // Null: nobody is told.
    std::shared_ptr<Observer> observer;
};

// Capacity of the supervisor channel: while it is full, the supervisor waits.
inline constexpr std::size_t channel_capacity = 32;

// True for an update of "sessionInfo" whose document has a member "name"
// (whatever its value): the upstream announces a new session.
[[nodiscard]] bool check_restart(const Message& message);

class Supervisor {
  public:
    // The channel lives on executor; run() must run there too.
    Supervisor(const boost::asio::any_io_executor& executor, Options options);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // The supervisor's loop; the first connection attempt starts after the
    // pause. Ends only when cancelled, or with an exception for an unexpected
    // failure (an allocation, say): its owner logs it and runs it again,
    // which starts over with the pause.
    boost::asio::awaitable<void> run();

    // The next message, in the order sent; nothing once the channel is closed
    // and every message has been read. One reader; must not be cancelled.
    boost::asio::awaitable<std::optional<MessagePtr>> next();

    // Drops the current connection after the message being handed on and
    // opens a new one, whose reply to the subscription rebuilds the state.
    // Safe from any thread.
    void reconnect() noexcept { reconnect_.store(true, std::memory_order_relaxed); }

    // Closes the channel: sends fail from now on (the message is dropped),
    // and next() ends once the messages still queued have been read.
    void close();

  private:
    struct Channel;

    // Why relay() ended: nothing when the upstream was not at fault.
    using Ending = std::optional<Observer::Failure>;
    boost::asio::awaitable<Ending> relay(MessageSource& stream);

    Options options_;
    std::unique_ptr<Channel> channel_;
    std::atomic<bool> reconnect_{false};
};

// Connection attempts to the upstream of the settings: the WS_URL override, or
// the upstream at settings.base after a negotiation; then the subscription.
[[nodiscard]] Connect upstream_connect(UpstreamSettings settings);

}  // namespace client::supervisor
