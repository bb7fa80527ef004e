#include "routes/sse.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broadcast/async_receiver.hpp"
#include "compression/event_body.hpp"
#include "log/rate_limit.hpp"

namespace live::routes::sse {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using compression::RenderedEventPtr;
using compression::StreamEvent;

namespace {

// The stream's log lines keep the target they have always had.
constexpr std::string_view target = "live::server::live";

using Received = broadcast::Received<RenderedEventPtr>;

// The deadline passed before anything was received.
struct TimedOut {};
// The wait was cancelled: the client went away.
struct Cancelled {};
using Outcome = std::variant<Received, TimedOut, Cancelled>;

// The receiver's next outcome, or TimedOut once `deadline` has passed with
// nothing received.
asio::awaitable<Outcome> receive_until(broadcast::AsyncReceiver<RenderedEventPtr>& events,
                                       asio::steady_timer& timer, Clock::time_point deadline) {
    if (std::optional<Received> ready = events.try_receive()) {
        co_return std::move(*ready);
    }
    if (Clock::now() >= deadline) {
        co_return TimedOut{};
    }
    timer.expires_at(deadline);
    auto [order, receive_error, received, timer_error] =
        co_await asio::experimental::make_parallel_group(events.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The receive may have taken an item just as the timer won: the item
    // counts, and the keep-alive waits for the next silence.
    if (!receive_error) {
        co_return std::move(received);
    }
    if (!timer_error) {
        co_return TimedOut{};
    }
    co_return Cancelled{};
}

// The stream's events: the initial event, then every event published after
// the state it joined on, fresh initials after a loss, keep-alives.
class SseStream final : public compression::EventSource {
  public:
    SseStream(std::shared_ptr<const AppState> app, feed::Joined joined,
              const asio::any_io_executor& executor)
        : app_(std::move(app)),
          loop_(app_->loop_for(executor)),
          initial_(std::move(joined.initial)),
          events_(executor, std::move(joined.events)),
          keep_alive_(executor),
          deadline_(Clock::now() + app_->keep_alive),
          number_(app_->streams_joined.fetch_add(1, std::memory_order_relaxed) + 1) {}

    [[nodiscard]] std::shared_ptr<http::LoopFanout> fanout() const override {
        return loop_ != nullptr ? loop_->fanout : nullptr;
    }

    // What there is to send now, without waiting: the initial event, the
    // next event held, a fresh initial after a loss, the end, or a
    // keep-alive once the stream has been quiet for its interval.
    std::optional<http::Next<StreamEvent>> poll() override {
        if (app_->before_poll) {
            app_->before_poll(number_);
        }
        if (initial_) {
            LIVE_LOG_LIMITED(logging::Level::debug, target, "streaming current initial");
            return sent(StreamEvent{nullptr, std::exchange(initial_, nullptr)});
        }
        while (std::optional<Received> received = try_receive()) {
            if (std::optional<http::Next<StreamEvent>> out = handle(std::move(*received))) {
                return out;
            }
        }
        if (Clock::now() >= deadline_) {
            return sent(StreamEvent{compression::keep_alive_event(), nullptr});
        }
        return std::nullopt;
    }

    // What there is to send, waiting for it when there is nothing yet.
    asio::awaitable<http::Next<StreamEvent>> next() override {
        for (;;) {
            if (std::optional<http::Next<StreamEvent>> ready = poll()) {
                co_return std::move(*ready);
            }
            Outcome outcome = co_await receive_until(events_, keep_alive_, deadline_);
            if (std::holds_alternative<TimedOut>(outcome)) {
                co_return sent(StreamEvent{compression::keep_alive_event(), nullptr});
            }
            if (std::holds_alternative<Cancelled>(outcome)) {
                co_return http::ClientGone{};
            }
            if (std::optional<http::Next<StreamEvent>> out =
                    handle(std::move(std::get<Received>(outcome)))) {
                co_return std::move(*out);
            }
        }
    }

  private:
    // The next event held, read through the loop's copy of the ring when the
    // stream runs on a loop.
    std::optional<Received> try_receive() {
        if (loop_ != nullptr) {
            return loop_->events->try_receive(events_.receiver());
        }
        return events_.try_receive();
    }

    // What a receive gives the client; nothing for what it does not see (the
    // events dropped while the state cannot give a fresh initial).
    std::optional<http::Next<StreamEvent>> handle(Received received) {
        if (std::holds_alternative<broadcast::Closed>(received)) {
            return http::Next<StreamEvent>(http::BodyEnd{});
        }
        // Lagged: the client missed events. A fresh "initial" of the current
        // state makes its view whole again; the events after that state
        // follow. While the state is broken there is none to give: the
        // events are dropped until there is.
        if (std::holds_alternative<broadcast::Lagged>(received)) {
            lost_ = true;
            if (app_->metrics) {
                metrics::count(app_->metrics->lagged_clients);
            }
        }
        if (lost_) {
            if (std::shared_ptr<feed::InitialEvent> fresh =
                    app_->feed->rejoin(events_.receiver())) {
                lost_ = false;
                if (app_->metrics) {
                    metrics::count(app_->metrics->fresh_initials);
                }
                return sent(StreamEvent{nullptr, std::move(fresh)});
            }
            return std::nullopt;
        }
        return sent(StreamEvent{std::move(std::get<RenderedEventPtr>(received)), nullptr});
    }

    http::Next<StreamEvent> sent(StreamEvent event) {
        deadline_ = Clock::now() + app_->keep_alive;
        return event;
    }

    std::shared_ptr<const AppState> app_;
    const AppState::Loop* loop_;  // null: not on a loop, read with next() alone
    std::shared_ptr<feed::InitialEvent> initial_;
    broadcast::AsyncReceiver<RenderedEventPtr> events_;
    asio::steady_timer keep_alive_;
    Clock::time_point deadline_;  // of the next keep-alive
    bool lost_ = false;           // events were lost: an "initial" comes next
    std::size_t number_;          // in the order the streams joined
};

}  // namespace

asio::awaitable<http::Response> sse_handler(std::shared_ptr<const AppState> app) {
    std::optional<feed::Joined> joined = app->feed->join();
    if (!joined) {
        co_return http::Response(500);
    }
    LIVE_LOG_LIMITED(
        logging::Level::info, target, "new sse connection",
        logging::integer("connections", static_cast<std::int64_t>(app->feed->readers())));
    http::Response response(200);
    response.headers.set("content-type", "text/event-stream");
    response.headers.set("cache-control", "no-cache");
    auto executor = co_await asio::this_coro::executor;
    const metrics::Metrics* metrics = app->metrics.get();
    response.body = std::unique_ptr<http::BodyStream>(std::make_unique<compression::EventBody>(
        std::make_unique<SseStream>(std::move(app), std::move(*joined), executor), metrics));
    co_return response;
}

}  // namespace live::routes::sse
