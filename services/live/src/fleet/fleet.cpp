#include "fleet/fleet.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "failure.hpp"
#include "feed/event_ids.hpp"
#include "fleet/wire.hpp"
#include "log/log.hpp"

namespace live::fleet {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = "live::fleet";
// The control thread looks at its duties at least this often.
constexpr auto control_tick = std::chrono::milliseconds(250);
// Between two tries of something the servers did not answer.
constexpr auto retry_pause = std::chrono::milliseconds(100);
constexpr auto link_retry = std::chrono::seconds(1);
// How long a stop waits for the holder's upstream connection to end.
constexpr auto term_end_wait = std::chrono::seconds(5);

std::string default_instance() {
    std::array<char, 256> host{};
    if (gethostname(host.data(), host.size() - 1) != 0) {
        host[0] = '\0';
    }
    return std::string(host.data()) + "-" + std::to_string(getpid());
}

void set(prometheus::Gauge* gauge, double value) {
    if (gauge != nullptr) {
        gauge->Set(value);
    }
}

}  // namespace

// One following of the stream, as its messages' handler sees it.
struct Fleet::Following {
    std::uint64_t generation = 0;
    std::string epoch;
    std::uint64_t expected = 0;  // the sequence of the next message
    bool await_initial = false;  // no state to build on: updates are skipped
    bool gap = false;
};

Fleet::Fleet(FleetOptions options, const asio::any_io_executor& feed_executor,
             client::supervisor::Options upstream, feed::LiveState& state, Readiness* readiness,
             const metrics::Metrics* metrics)
    : options_(std::move(options)),
      upstream_(std::move(upstream)),
      state_(state),
      readiness_(readiness),
      metrics_(metrics),
      feed_(feed_executor,
            [this] {
                // The state could not take a message: every instance fails
                // the same way, so the holder opens a fresh upstream
                // connection for all.
                if (link_ != nullptr) {
                    link_->ask_reconnect();
                }
            }),
      upstream_work_(upstream_context_.get_executor()) {
    if (options_.instance.empty()) {
        options_.instance = default_instance();
    }
    // The holder connects at once: the fleet is without an upstream meanwhile.
    upstream_.first_pause = std::chrono::steady_clock::duration::zero();
}

Fleet::~Fleet() {
    stop();
    if (control_thread_.joinable()) {
        control_thread_.join();
    }
    upstream_work_.reset();
    upstream_context_.stop();
    if (upstream_thread_.joinable()) {
        upstream_thread_.join();
    }
}

void Fleet::start() {
    upstream_thread_ = std::thread([this] { upstream_context_.run(); });
    control_thread_ = std::thread([this] {
        try {
            control();
        } catch (const std::exception& e) {
            // Nothing here is expected to throw but an allocation.
            LIVE_LOG_ERROR(target, "fleet: the control thread failed, the fleet feed ends",
                           logging::text("err", e.what()));
            feed_.close();
        }
    });
}

void Fleet::stop() {
    stopping_.store(true);
    // Whoever waits to hand an item on gives up now.
    feed_.close();
    wake();
}

void Fleet::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wakeup_.notify_all();
}

void Fleet::set_connected(bool connected) {
    if (readiness_ != nullptr) {
        readiness_->fleet_connected(connected);
    }
    set(metrics_ != nullptr ? metrics_->fleet_connected : nullptr, connected ? 1 : 0);
    wake();
}

bool Fleet::open_link() {
    LinkOptions link;
    link.keep_for = options_.keep_for;
    link.wait = options_.wait;
    link.publish_wait = options_.publish_wait;
    link.lease_ttl = options_.lease.ttl;
    link.instance = options_.instance;
    link.on_connection = [this](bool connected) { set_connected(connected); };
    result::Result<std::unique_ptr<NatsLink>, std::string> opened =
        NatsLink::open(options_.settings, std::move(link));
    if (!opened) {
        LIVE_LOG_ERROR(target, "fleet: cannot use the NATS servers",
                       logging::raw("err", opened.error()));
        return false;
    }
    link_ = std::move(opened).value();
    lease_.emplace(*link_, options_.instance, options_.lease);
    return true;
}

void Fleet::control() {
    Clock::time_point next_check = Clock::now();
    while (!stopping_.load()) {
        Clock::time_point now = Clock::now();
        Clock::time_point next = now + control_tick;
        if (link_ == nullptr && !open_link()) {
            next = now + link_retry;
        } else if (!prepared_) {
            result::Result<StreamFacts, std::string> facts = link_->prepare();
            if (facts) {
                prepared_ = true;
                reported_problem_ = false;
                LIVE_LOG_INFO(
                    target, "fleet: following the stream",
                    logging::text("stream", options_.settings.stream()),
                    logging::text("epoch", facts->epoch),
                    logging::integer("last", static_cast<std::int64_t>(facts->last_sequence)));
                auto heard = link_->hear_reconnect_requests([this] {
                    std::lock_guard lock(mutex_);
                    if (supervisor_ != nullptr) {
                        supervisor_->reconnect();
                    }
                });
                if (heard) {
                    reconnect_subscription_ = std::move(heard).value();
                }
                follow_again_.store(true);
            } else {
                if (!reported_problem_) {
                    LIVE_LOG_WARN(target, "fleet: the stream is out of reach, serving what is held",
                                  logging::raw("err", facts.error()));
                    reported_problem_ = true;
                }
                next = now + link_retry;
            }
        }
        if (prepared_) {
            if (follow_again_.load()) {
                follow();
            }
            step_lease(now);
            if (holder_.load()) {
                maybe_snapshot(now);
            }
            if (now >= next_check) {
                check(now);
                next_check = now + options_.check_every;
            }
            next = std::min({next, lease_->next_step(), next_check});
        }
        std::unique_lock lock(mutex_);
        wakeup_.wait_until(lock, next, [this] { return woken_; });
        woken_ = false;
    }
    // Stopping: the upstream connection first, then the lease, so that no
    // other instance connects while this one still is.
    end_term();
    wait_for_term();
    if (lease_) {
        lease_->release(Clock::now());
    }
    holder_.store(false);
    stream_subscription_.reset();
    reconnect_subscription_.reset();
    feed_.close();
}

void Fleet::step_lease(Clock::time_point now) {
    if (overtaken_.exchange(false)) {
        lease_->abandon();
    }
    lease_->step(now);
    const bool held = lease_->held();
    if (held != holder_.load()) {
        holder_.store(held);
        if (metrics_ != nullptr) {
            set(metrics_->fleet_holder, held ? 1 : 0);
            metrics::count(metrics_->fleet_lease_changes);
        }
        if (held) {
            LIVE_LOG_INFO(target, "fleet: this instance holds the upstream connection",
                          logging::text("instance", options_.instance));
        } else {
            LIVE_LOG_WARN(target, "fleet: this instance holds the upstream connection no longer",
                          logging::text("instance", options_.instance));
        }
    }
    if (held && !term_running_.load()) {
        start_term();
    } else if (!held && term_running_.load()) {
        end_term();
    }
}

void Fleet::start_term() {
    term_running_.store(true);
    const std::uint64_t term = ++term_;
    asio::post(upstream_context_, [this, term] {
        asio::co_spawn(
            upstream_context_, run_term(term),
            asio::bind_cancellation_slot(term_cancel_.slot(), [this](std::exception_ptr e) {
                if (e) {
                    LIVE_LOG_ERROR(target, "fleet: the upstream relay failed",
                                   logging::raw("err", describe(e)));
                }
                term_running_.store(false);
                wake();
            }));
    });
}

void Fleet::end_term() {
    if (term_ended_ == term_) {
        return;
    }
    term_ended_ = term_;
    asio::post(upstream_context_, [this, term = term_] {
        if (running_term_ == term) {
            term_cancel_.emit(asio::cancellation_type::terminal);
        }
    });
}

void Fleet::wait_for_term() {
    const Clock::time_point deadline = Clock::now() + term_end_wait;
    std::unique_lock lock(mutex_);
    while (term_running_.load() && Clock::now() < deadline) {
        wakeup_.wait_until(lock, std::min(deadline, Clock::now() + control_tick));
    }
}

asio::awaitable<void> Fleet::run_term(std::uint64_t term) {
    using namespace asio::experimental::awaitable_operators;
    client::supervisor::Supervisor supervisor(co_await asio::this_coro::executor, upstream_);
    running_term_ = term;
    {
        std::lock_guard lock(mutex_);
        supervisor_ = &supervisor;
    }
    struct Forget {
        Fleet& fleet;
        ~Forget() {
            fleet.running_term_ = 0;
            std::lock_guard lock(fleet.mutex_);
            fleet.supervisor_ = nullptr;
        }
    } forget{*this};
    co_await (supervisor.run() || relay(supervisor, term));
}

asio::awaitable<void> Fleet::relay(client::supervisor::Supervisor& supervisor, std::uint64_t term) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Appends follow the stream's last message as it is now.
    std::uint64_t last = 0;
    for (;;) {
        result::Result<StreamFacts, std::string> facts = link_->stream_facts();
        if (facts) {
            last = facts->last_sequence;
            break;
        }
        pause.expires_after(retry_pause);
        co_await pause.async_wait(asio::use_awaitable);
    }
    const std::string prefix = options_.instance + "-" + std::to_string(term) + "-";
    for (std::uint64_t count = 1;; ++count) {
        std::optional<client::MessagePtr> message = co_await supervisor.next();
        if (!message) {
            co_return;
        }
        const std::string data = pack(encode_message(**message));
        const std::string id = prefix + std::to_string(count);
        for (bool first = true;; first = false) {
            result::Result<std::uint64_t, PublishRefusal> appended = link_->publish(data, last, id);
            if (appended) {
                last = *appended;
                break;
            }
            if (appended.error() == PublishRefusal::overtaken) {
                LIVE_LOG_WARN(target,
                              "fleet: another instance appends to the stream, this one stops");
                overtaken_.store(true);
                wake();
                co_return;
            }
            if (appended.error() == PublishRefusal::too_large) {
                LIVE_LOG_ERROR(target,
                               "fleet: an upstream message is larger than the NATS servers take "
                               "(max_payload), it is lost",
                               logging::integer("bytes", static_cast<std::int64_t>(data.size())));
                break;
            }
            if (first && metrics_ != nullptr) {
                metrics::count(metrics_->fleet_publish_failures);
            }
            pause.expires_after(retry_pause);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
}

void Fleet::follow() {
    result::Result<StreamFacts, std::string> facts = link_->stream_facts();
    if (!facts) {
        return;  // tried again on the next round
    }
    const std::uint64_t have = facts->epoch == epoch_ ? feed_.last_sequence() : 0;
    const std::uint64_t first = std::max<std::uint64_t>(facts->first_sequence, 1);
    auto following = std::make_shared<Following>();
    following->epoch = facts->epoch;
    std::optional<feed::FeedItem> start;
    if (have > 0 && have + 1 >= first) {
        following->expected = have + 1;  // the messages after ours are all there
    } else {
        result::Result<std::optional<std::string>, std::string> stored = link_->snapshot();
        if (!stored) {
            return;
        }
        if (*stored) {
            result::Result<std::string, std::string> text = unpack(**stored);
            result::Result<Snapshot, std::string> snapshot =
                text ? decode_snapshot(*text) : result::fail(text.error());
            if (!snapshot) {
                LIVE_LOG_WARN(target, "fleet: the snapshot cannot be read",
                              logging::raw("err", snapshot.error()));
            } else if (snapshot->epoch == facts->epoch && snapshot->sequence + 1 >= first &&
                       snapshot->sequence > have) {
                following->expected = snapshot->sequence + 1;
                start = feed::FeedItem{std::make_shared<const client::Message>(
                                           client::message::Initial{std::move(snapshot->state)}),
                                       snapshot->sequence,
                                       options_.ids
                                           ? facts->epoch + "-" + std::to_string(snapshot->sequence)
                                           : std::string()};
            }
        }
        if (!start) {
            // Nothing to build on: from the oldest message held, and from
            // its first Initial on; the holder is asked for a fresh one.
            following->expected =
                facts->last_sequence + 1 >= first ? first : facts->last_sequence + 1;
            following->await_initial = true;
            link_->ask_reconnect();
            LIVE_LOG_WARN(target,
                          "fleet: no snapshot to start from, waiting for a whole state in the "
                          "stream");
        }
    }
    stream_subscription_.reset();  // the old following ends before the new begins
    following->generation = ++generation_;
    feed_.begin_generation(following->generation);
    epoch_ = facts->epoch;
    if (start) {
        feed_.deliver(following->generation, std::move(*start));
    }
    result::Result<std::unique_ptr<NatsLink::Following>, std::string> subscribed =
        link_->follow(following->expected, [this, following](StreamMessage message) {
            on_stream_message(*following, std::move(message));
        });
    if (!subscribed) {
        LIVE_LOG_WARN(target, "fleet: cannot follow the stream yet",
                      logging::raw("err", subscribed.error()));
        return;  // follow_again_ stays set
    }
    stream_subscription_ = std::move(subscribed).value();
    follow_again_.store(false);
    behind_since_.reset();
}

void Fleet::on_stream_message(Following& following, StreamMessage message) {
    if (following.gap || message.sequence < following.expected) {
        return;  // handed on already, or this following is being replaced
    }
    if (message.sequence > following.expected) {
        LIVE_LOG_WARN(target, "fleet: messages of the stream are gone, following it anew",
                      logging::integer("expected", static_cast<std::int64_t>(following.expected)),
                      logging::integer("got", static_cast<std::int64_t>(message.sequence)));
        following.gap = true;
        follow_again_.store(true);
        wake();
        return;
    }
    following.expected = message.sequence + 1;
    if (metrics_ != nullptr) {
        set(metrics_->fleet_behind_messages, static_cast<double>(message.pending));
    }
    result::Result<std::string, std::string> text = unpack(message.data);
    result::Result<client::Message, std::string> decoded =
        text ? decode_message(*text) : result::fail(text.error());
    if (!decoded) {
        LIVE_LOG_ERROR(target, "fleet: a message of the stream cannot be read, it is skipped",
                       logging::integer("sequence", static_cast<std::int64_t>(message.sequence)),
                       logging::raw("err", decoded.error()));
        return;
    }
    const bool initial = std::holds_alternative<client::message::Initial>(*decoded);
    if (following.await_initial && !initial) {
        return;
    }
    following.await_initial = false;
    feed_.deliver(
        following.generation,
        feed::FeedItem{std::make_shared<const client::Message>(std::move(*decoded)),
                       message.sequence,
                       options_.ids ? following.epoch + "-" + std::to_string(message.sequence)
                                    : std::string()});
}

void Fleet::maybe_snapshot(Clock::time_point now) {
    const bool initial_since = feed_.last_initial() > snapshot_sequence_;
    if (!initial_since && now < last_snapshot_ + options_.snapshot_every) {
        return;
    }
    const std::uint64_t handed = feed_.last_sequence();
    std::string data;
    std::uint64_t sequence = 0;
    state_.read_at([&](const data::Value& document, std::uint64_t at, const std::string& /*id*/) {
        // Only a state built from this following's messages, all applied.
        if (at == handed && at > snapshot_sequence_) {
            sequence = at;
            data = pack(encode_snapshot(epoch_, at, document));
        }
    });
    if (sequence == 0) {
        return;
    }
    result::Result<std::monostate, std::string> put = link_->put_snapshot(data);
    if (!put) {
        LIVE_LOG_WARN(target, "fleet: the snapshot could not be written",
                      logging::raw("err", put.error()),
                      logging::integer("bytes", static_cast<std::int64_t>(data.size())));
        last_snapshot_ = now;  // tried again at the next interval, or Initial
        return;
    }
    snapshot_sequence_ = sequence;
    last_snapshot_ = now;
}

void Fleet::check(Clock::time_point now) {
    result::Result<StreamFacts, std::string> facts = link_->stream_facts();
    if (!facts) {
        return;  // out of touch: the connection's state says so
    }
    if (facts->epoch != epoch_) {
        LIVE_LOG_WARN(target, "fleet: the stream was made anew, following it from its start");
        follow_again_.store(true);
        return;
    }
    const std::uint64_t handed = feed_.last_sequence();
    const std::uint64_t behind = facts->last_sequence > handed ? facts->last_sequence - handed : 0;
    if (behind_since_ && handed >= behind_mark_) {
        behind_since_.reset();  // has what was there at the mark
    }
    if (behind > 0 && !behind_since_) {
        behind_since_ = now;
        behind_mark_ = facts->last_sequence;
    }
    const Clock::duration lag = behind_since_ ? now - *behind_since_ : Clock::duration::zero();
    if (behind_since_ && lag >= options_.stall_limit && handed == last_checked_) {
        LIVE_LOG_WARN(target, "fleet: the stream's messages stopped coming, following it anew",
                      logging::integer("behind", static_cast<std::int64_t>(behind)));
        follow_again_.store(true);
    }
    last_checked_ = handed;
    if (readiness_ != nullptr) {
        readiness_->fleet_behind(lag);
    }
    if (metrics_ != nullptr) {
        set(metrics_->fleet_behind_messages, static_cast<double>(behind));
        set(metrics_->fleet_behind_seconds, std::chrono::duration<double>(lag).count());
    }
}

}  // namespace live::fleet
