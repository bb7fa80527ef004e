#include "client/supervisor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"

namespace client::supervisor {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The supervisor's log lines keep the target they have always had.
constexpr std::string_view target = "client::manager";

// Whether the supervisor is being stopped: its owner cancels it, and what it
// was waiting for then ends early. Nothing to report as a fault.
asio::awaitable<bool> stopping() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

std::string elapsed_debug(std::chrono::steady_clock::duration limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    return "Elapsed(" + std::to_string(ms) + "ms)";
}

// Waits for the next message of the current connection under the silence limit.
// Gives the message, or nothing when the connection is to be given up (after
// logging why, and setting `failure` when the upstream is at fault).
asio::awaitable<std::optional<Message>> next_within(MessageSource& stream,
                                                    asio::steady_timer& timer,
                                                    std::chrono::steady_clock::duration limit,
                                                    std::optional<Observer::Failure>& failure) {
    timer.expires_after(limit);
    auto first = co_await (stream.next() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
        LIVE_LOG_ERROR(target, "timeout while waiting for next message, restarting client",
                       logging::raw("err", elapsed_debug(limit)));
        failure = Observer::Failure::silence;
        co_return std::nullopt;
    }
    auto message = std::get<0>(std::move(first));
    if (!message && !co_await stopping()) {
        LIVE_LOG_ERROR(target, "stream ended unexpectedly, restarting client");
        failure = Observer::Failure::closed;
    }
    co_return message;
}

}  // namespace

struct Supervisor::Channel {
    explicit Channel(const asio::any_io_executor& executor) : queue(executor, channel_capacity) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, MessagePtr)> queue;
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

Supervisor::Supervisor(const asio::any_io_executor& executor, Options options)
    : options_(std::move(options)), channel_(std::make_unique<Channel>(executor)) {}

Supervisor::~Supervisor() = default;

void Supervisor::close() {
    channel_->queue.close();
}

// Reads one connection until it ends, falls silent, announces a new session or
// a reconnect is asked for.
asio::awaitable<Supervisor::Ending> Supervisor::relay(MessageSource& stream) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        Ending failure;
        std::optional<Message> message =
            co_await next_within(stream, timer, options_.silence_limit, failure);
        if (!message) {
            co_return failure;
        }
        if (check_restart(*message)) {
            co_return std::nullopt;
        }
        auto shared = std::make_shared<const Message>(std::move(*message));
        // Waits while the channel is full; fails only when the channel is
        // closed, and then the message is dropped.
        co_await channel_->queue.async_send(boost::system::error_code(), std::move(shared),
                                            asio::as_tuple(asio::use_awaitable));
        if (reconnect_.exchange(false, std::memory_order_relaxed)) {
            co_return std::nullopt;
        }
    }
}

asio::awaitable<void> Supervisor::run() {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (bool first = true;; first = false) {
        pause.expires_after(first ? options_.first_pause.value_or(options_.pause) : options_.pause);
        co_await pause.async_wait(asio::use_awaitable);

        Observer* observer = options_.observer.get();
        if (observer != nullptr) {
            observer->attempt();
        }
        ConnectResult connected = co_await options_.connect();
        if (co_await stopping()) {
            co_return;
        }
        if (!connected) {
            LIVE_LOG_ERROR(target, "error occored starting the client, restarting",
                           logging::raw("err", connected.error()));
            if (observer != nullptr) {
                observer->failed(Observer::Failure::connect);
            }
            continue;
        }
        std::unique_ptr<MessageSource> stream = std::move(connected).value();
        // A request made for the old connection is served by this one.
        reconnect_.store(false, std::memory_order_relaxed);
        if (observer != nullptr) {
            observer->connected();
        }
        // However the relay ends (a stop cancels it), the connection is over.
        struct Over {
            Observer* observer;
            Ending ending;
            ~Over() {
                if (observer != nullptr) {
                    ending ? observer->failed(*ending) : observer->dropped();
                }
            }
        } over{observer, std::nullopt};
        over.ending = co_await relay(*stream);
        if (co_await stopping()) {
            over.ending.reset();
            co_return;
        }
    }
}

asio::awaitable<std::optional<MessagePtr>> Supervisor::next() {
    auto [error, message] =
        co_await channel_->queue.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) {
        co_return std::nullopt;
    }
    co_return message;
}

}  // namespace client::supervisor
