/*
 * Runs the upstream connection for as long as the lease is held and appends its messages to the
 * stream, on an io_context with a thread of its own. Each begin() opens a numbered term: a
 * coroutine that runs the supervisor and the append loop side by side until one of them finishes
 * or end() cancels both. begin() and end() only post to that thread, so they return before their
 * effect. The end is reported through on_end and running(), after which another term may begin.
 * The link passed to begin() must outlive the term.
 */
#include "fleet/holder_relay.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "failure.hpp"
#include "fleet/wire.hpp"
#include "log/log.hpp"

namespace live::fleet {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view target = "live::fleet";
// Between two tries of an append the servers did not answer.
constexpr auto retry_pause = std::chrono::milliseconds(100);

}  // namespace

// The work guard keeps run() from returning while no term is active. The thread starts in the
// body, when the members it uses are initialised.
HolderRelay::HolderRelay(Options options)
    : options_(std::move(options)), work_(context_.get_executor()) {
    // The holder connects at once: the fleet is without an upstream meanwhile.
    options_.upstream.first_pause = Clock::duration::zero();
    thread_ = std::thread([this] { context_.run(); });
}

// The running term gets a bounded time to end in order. Then the guard is dropped and the context
// stopped, so that the join does not depend on work still pending.
HolderRelay::~HolderRelay() {
    end();
    wait_ended(std::chrono::seconds(5));
    work_.reset();
    context_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// running_ is set here and not in the coroutine, so the caller's next look already finds the relay
// running and does not begin a second term. The previous term must have ended first.
void HolderRelay::begin(NatsLink& link) {
    running_.store(true);
    const std::uint64_t term = ++term_;
    asio::post(context_, [this, &link, term] {
        asio::co_spawn(
            context_, run_term(link, term),
            asio::bind_cancellation_slot(cancel_.slot(), [this](const std::exception_ptr& e) {
                if (e) {
                    LIVE_LOG_ERROR(target, "fleet: the upstream relay failed",
                                   logging::raw("err", describe(e)));
                    // run_term() rethrows before its own call of ended(), so a failed term is
                    // reported once, from here. Without it running() would stay true and no
                    // further term would begin.
                    ended(Ending::asked);
                }
            }));
    });
}

// May be called again and again for the same term; only the first call posts a cancellation.
void HolderRelay::end() {
    if (term_ended_ == term_) {
        return;
    }
    term_ended_ = term_;
    asio::post(context_, [this, term = term_] {
        // The term may have ended by itself before this runs, and another may have begun.
        // Comparing the numbers keeps a late end of term 3 from cancelling term 4.
        if (running_term_ == term) {
            cancel_.emit(asio::cancellation_type::terminal);
        }
    });
}

void HolderRelay::ended(Ending ending) {
    // Told first: whoever waits for the end may destroy what on_end reaches.
    if (options_.on_end) {
        options_.on_end(ending);
    }
    // Notified under the lock: whoever waits may destroy the relay as soon
    // as it sees the end.
    std::lock_guard lock(mutex_);
    running_.store(false);
    ended_.notify_all();
}

// Returns at once when no term runs, and after the limit even if one still does.
void HolderRelay::wait_ended(Clock::duration limit) {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, limit, [this] { return !running_.load(); });
}

// Holding the mutex over the call keeps the supervisor alive: run_term() must take the same mutex
// to clear the pointer before it destroys the supervisor.
void HolderRelay::reconnect_upstream() {
    std::lock_guard lock(mutex_);
    if (supervisor_ != nullptr) {
        supervisor_->reconnect();
    }
}

asio::awaitable<void> HolderRelay::run_term(NatsLink& link, std::uint64_t term) {
    using namespace asio::experimental::awaitable_operators;
    // Stays empty when the supervisor finishes first or the term is cancelled; both are then
    // reported as asked.
    std::optional<Ending> ending;
    {
        client::supervisor::Supervisor supervisor(co_await asio::this_coro::executor,
                                                  options_.upstream);
        running_term_ = term;
        {
            std::lock_guard lock(mutex_);
            supervisor_ = &supervisor;
        }
        std::exception_ptr failure;
        try {
            // Whichever half finishes first cancels the other. The variant holds an Ending only if
            // that was the append loop.
            std::variant<std::monostate, Ending> first =
                co_await (supervisor.run() || relay(link, supervisor, term));
            if (const Ending* relayed = std::get_if<Ending>(&first)) {
                ending = *relayed;
            }
        } catch (...) {
            // Kept for later instead of handled here, since a handler may not co_await, and the
            // pointer to the supervisor must be cleared on this path too.
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            supervisor_ = nullptr;
        }
        // Terms count from at least 1 once begun, so 0 matches none and an end() still queued has
        // no effect.
        running_term_ = 0;
        // Ended on purpose, both halves end with the cancellation's exception.
        const asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
        if (failure && cancelled.cancelled() == asio::cancellation_type::none) {
            std::rethrow_exception(failure);
        }
    }
    // The supervisor is gone, and with it the upstream connection.
    ended(ending.value_or(Ending::asked));
}

asio::awaitable<HolderRelay::Ending> HolderRelay::relay(NatsLink& link,
                                                        client::supervisor::Supervisor& supervisor,
                                                        std::uint64_t term) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Appends follow the stream's last message as it is now.
    std::uint64_t last = 0;
    // There is no limit on these tries: without the last sequence no append can state what it
    // expects. Only an answer or the cancellation ends the loop.
    for (;;) {
        result::Result<StreamFacts, std::string> facts = link.stream_facts();
        if (facts) {
            last = facts->last_sequence;
            break;
        }
        pause.expires_after(retry_pause);
        co_await pause.async_wait(asio::use_awaitable);
    }
    // The term and the count make an id such as "host-4711-2-15", the 15th message of term 2.
    // Retries of a message repeat its id, while a later term cannot reuse it.
    const std::string prefix = options_.instance + "-" + std::to_string(term) + "-";
    std::optional<Clock::time_point> failing_since;
    for (std::uint64_t count = 1;; ++count) {
        std::optional<client::MessagePtr> message = co_await supervisor.next();
        if (!message) {
            co_return Ending::asked;
        }
        const std::string data = pack(encode_message(**message));
        const std::string id = prefix + std::to_string(count);
        for (bool first = true;; first = false) {
            // A plain call, not awaited: it holds this thread until it returns, and the supervisor
            // and any cancellation wait with it.
            result::Result<std::uint64_t, PublishRefusal> appended = link.publish(data, last, id);
            if (appended) {
                // The sequence just given becomes the one the next append expects: after 41, an
                // append stored as 42 makes the next one expect 42.
                last = *appended;
                failing_since.reset();
                break;
            }
            if (appended.error() == PublishRefusal::overtaken) {
                LIVE_LOG_WARN(target,
                              "fleet: another instance appends to the stream, this one stops");
                co_return Ending::overtaken;
            }
            if (appended.error() == PublishRefusal::too_large) {
                LIVE_LOG_ERROR(target,
                               "fleet: an upstream message is larger than the NATS servers take "
                               "(max_payload), it is lost",
                               logging::integer("bytes", static_cast<std::int64_t>(data.size())));
                // Leaves last as it was, since nothing was added to the stream, and goes on with
                // the next message; a retry would be refused for the same size.
                break;
            }
            // Counted once for each message, however many tries it takes.
            if (first && options_.metrics != nullptr) {
                metrics::count(options_.metrics->fleet_publish_failures);
            }
            const Clock::time_point now = Clock::now();
            // Measures from the first failure since the last success. With a limit of 10 s, the
            // first try that fails 10 s or more after that one ends the term.
            if (!failing_since) {
                failing_since = now;
            } else if (now - *failing_since >= options_.give_up_after) {
                LIVE_LOG_WARN(target,
                              "fleet: the stream takes no message, this instance gives up the "
                              "upstream connection");
                co_return Ending::cannot_append;
            }
            pause.expires_after(retry_pause);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
}

}  // namespace live::fleet
