#include "routes/sse.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broadcast/async_receiver.hpp"
#include "compression/event_body.hpp"
#include "http/query.hpp"
#include "log/rate_limit.hpp"
#include "routes/retry.hpp"

namespace live::routes::sse {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using compression::RenderedEventPtr;
using compression::StreamEvent;

namespace {

// The stream's log lines keep the target they have always had.
constexpr std::string_view target = "live::server::live";

using Received = broadcast::Received<feed::PublishedPtr>;

// The deadline passed before anything was received.
struct TimedOut {};
// The wait was cancelled: the client went away.
struct Cancelled {};
using Outcome = std::variant<Received, TimedOut, Cancelled>;

// The receiver's next outcome, or TimedOut once `deadline` has passed with
// nothing received.
asio::awaitable<Outcome> receive_until(broadcast::AsyncReceiver<feed::PublishedPtr>& events,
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

// The stream's events: a retry field first when events carry ids, the
// initial event (or, for a stream that resumed, the events it missed), then
// every event published after, for its topic selection; fresh initials, or
// the missed events from the history, after a loss; keep-alives.
class SseStream final : public compression::EventSource {
  public:
    SseStream(std::shared_ptr<const AppState> app, feed::Joined joined, std::uint64_t sequence,
              const asio::any_io_executor& executor)
        : app_(std::move(app)),
          loop_(app_->loop_for(executor)),
          initial_(std::move(joined.initial)),
          backlog_(std::move(joined.backlog)),
          set_(std::move(joined.set)),
          events_(executor, std::move(joined.events)),
          keep_alive_(executor),
          deadline_(Clock::now() + app_->keep_alive),
          sequence_(sequence),
          number_(app_->streams_joined.fetch_add(1, std::memory_order_relaxed) + 1) {
        if (app_->feed->ids()) {
            retry_ = compression::retry_event(random_retry(reconnect_delay));
        }
    }
    ~SseStream() override { app_->feed->leave(set_); }
    SseStream(const SseStream&) = delete;
    SseStream& operator=(const SseStream&) = delete;

    [[nodiscard]] std::shared_ptr<http::LoopFanout> fanout() const override {
        return loop_ != nullptr ? loop_->fanout : nullptr;
    }

    // What there is to send now, without waiting: the retry field, the
    // initial event, a missed event, the next event held, a fresh initial
    // after a loss, the end, or a keep-alive once the stream has been quiet
    // for its interval.
    std::optional<http::Next<StreamEvent>> poll() override {
        if (app_->before_poll) {
            app_->before_poll(number_);
        }
        if (retry_) {
            return http::Next<StreamEvent>(StreamEvent{std::exchange(retry_, nullptr), nullptr});
        }
        if (initial_) {
            LIVE_LOG_LIMITED(logging::Level::debug, target, "streaming current initial");
            return sent(StreamEvent{nullptr, std::exchange(initial_, nullptr)});
        }
        while (next_missed_ < backlog_.size()) {
            feed::PublishedPtr item = std::move(backlog_[next_missed_++]);
            if (next_missed_ == backlog_.size()) {
                std::vector<feed::PublishedPtr>().swap(backlog_);
                next_missed_ = 0;
            }
            if (std::optional<http::Next<StreamEvent>> out = event_of(*item)) {
                return out;
            }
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
    // The next item held, read through the loop's copy of the ring when the
    // stream runs on a loop.
    std::optional<Received> try_receive() {
        if (loop_ != nullptr) {
            return loop_->events->try_receive(events_.receiver());
        }
        return events_.try_receive();
    }

    // The stream's event of an item: its selection's, when it has one.
    std::optional<http::Next<StreamEvent>> event_of(const feed::Published& item) {
        sequence_ = item.sequence();
        RenderedEventPtr event = set_ ? item.event_for(*set_) : item.all();
        if (!event) {
            return std::nullopt;  // nothing of the selected topics
        }
        return sent(StreamEvent{std::move(event), nullptr});
    }

    // What a receive gives the client; nothing for what it does not see (the
    // events of other topics, those dropped while the state cannot give a
    // fresh initial).
    std::optional<http::Next<StreamEvent>> handle(Received received) {
        if (std::holds_alternative<broadcast::Closed>(received)) {
            return http::Next<StreamEvent>(http::BodyEnd{});
        }
        // Lagged: the client missed events. With ids, the history may hold
        // them: they follow in order. Otherwise a fresh "initial" of the
        // current state makes its view whole again, and the events after that
        // state follow. While the state is broken there is none to give: the
        // events are dropped until there is.
        if (std::holds_alternative<broadcast::Lagged>(received)) {
            lost_ = true;
            if (app_->metrics) {
                metrics::count(app_->metrics->lagged_clients);
            }
            if (app_->feed->ids()) {
                if (std::optional<std::vector<feed::PublishedPtr>> missed =
                        app_->feed->catch_up(events_.receiver(), sequence_)) {
                    lost_ = false;
                    backlog_ = std::move(*missed);
                    next_missed_ = 0;
                    return std::nullopt;
                }
            }
        }
        if (lost_) {
            if (std::shared_ptr<feed::InitialEvent> fresh =
                    app_->feed->rejoin(events_.receiver(), set_)) {
                lost_ = false;
                if (app_->metrics) {
                    metrics::count(app_->metrics->fresh_initials);
                }
                sequence_ = fresh->sequence();
                return sent(StreamEvent{nullptr, std::move(fresh)});
            }
            return std::nullopt;
        }
        return event_of(*std::get<feed::PublishedPtr>(received));
    }

    http::Next<StreamEvent> sent(StreamEvent event) {
        deadline_ = Clock::now() + app_->keep_alive;
        return event;
    }

    std::shared_ptr<const AppState> app_;
    const AppState::Loop* loop_;  // null: not on a loop, read with next() alone
    RenderedEventPtr retry_;      // the retry field, until sent
    std::shared_ptr<feed::InitialEvent> initial_;
    std::vector<feed::PublishedPtr> backlog_;  // missed items still to send
    std::size_t next_missed_ = 0;
    feed::TopicSetPtr set_;  // null: the whole feed
    broadcast::AsyncReceiver<feed::PublishedPtr> events_;
    asio::steady_timer keep_alive_;
    Clock::time_point deadline_;  // of the next keep-alive
    std::uint64_t sequence_;      // of the last item the stream went past
    bool lost_ = false;           // events were lost: an "initial" comes next
    std::size_t number_;          // in the order the streams joined
};

// The sequence of the last event a reconnecting client had: EventSource's
// Last-Event-ID, or the lastEventId parameter of a page that kept it.
std::optional<std::uint64_t> resume_point(const AppState& app, const http::Request& request) {
    if (!app.feed->ids()) {
        return std::nullopt;
    }
    std::optional<std::string> id;
    if (std::optional<std::string_view> header = request.headers.find("last-event-id")) {
        id.emplace(*header);
    } else {
        id = http::query_parameter(request.target, "lastEventId");
    }
    if (!id) {
        return std::nullopt;
    }
    // Any id this run did not give (unknown, malformed, of an earlier run)
    // resumes from nowhere: the stream starts with a fresh initial.
    return app.feed->sequence_of(*id).value_or(std::numeric_limits<std::uint64_t>::max());
}

http::Response bad_request(const std::string& reason) {
    http::Response response(400);
    response.headers.set("content-type", "text/plain; charset=utf-8");
    response.body = reason + "\n";
    return response;
}

}  // namespace

asio::awaitable<http::Response> sse_handler(std::shared_ptr<const AppState> app,
                                            http::Request request) {
    std::optional<feed::TopicList> topics;
    if (std::optional<std::string> value = http::query_parameter(request.target, "topics")) {
        auto parsed = feed::parse_topics(*value);
        if (!parsed) {
            co_return bad_request(parsed.error());
        }
        topics = std::move(parsed).value();
    }
    const std::optional<std::uint64_t> resume_after = resume_point(*app, request);
    auto joined = app->feed->join(topics ? &*topics : nullptr, resume_after);
    if (!joined) {
        if (joined.error() == feed::JoinRefusal::too_many_sets) {
            if (app->metrics) {
                metrics::count(&app->metrics->streams_refused(metrics::RefusalCause::topic_sets));
            }
            co_return retry_later_stream();
        }
        co_return http::Response(500);
    }
    if (resume_after && app->metrics) {
        metrics::count(&app->metrics->resumes(joined->initial ? metrics::ResumeOutcome::initial
                                                              : metrics::ResumeOutcome::resumed));
    }
    LIVE_LOG_LIMITED(
        logging::Level::info, target, "new sse connection",
        logging::integer("connections", static_cast<std::int64_t>(app->feed->readers())));
    http::Response response(200);
    response.headers.set("content-type", "text/event-stream");
    response.headers.set("cache-control", "no-cache");
    auto executor = co_await asio::this_coro::executor;
    const std::uint64_t sequence =
        joined->initial ? joined->initial->sequence() : resume_after.value_or(0);
    const metrics::Metrics* metrics = app->metrics.get();
    response.body = std::unique_ptr<http::BodyStream>(std::make_unique<compression::EventBody>(
        std::make_unique<SseStream>(std::move(app), std::move(joined).value(), sequence, executor),
        metrics));
    co_return response;
}

asio::awaitable<http::Response> sse_handler(std::shared_ptr<const AppState> app) {
    return sse_handler(std::move(app), http::Request("GET", "/api/sse"));
}

}  // namespace live::routes::sse
