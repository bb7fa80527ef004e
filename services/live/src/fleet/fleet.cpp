/*
 * Keeps one instance in step with the fleet: a single control thread opens the NATS link, prepares
 * the stream, follows it, steps the lease, and starts or ends the upstream relay as the lease
 * comes and goes. Callbacks from other threads do no such work themselves; they set an atomic flag
 * or pass a request on, and most of them wake the control thread, which acts in its next round.
 * Link, lease and snapshot bookkeeping therefore need no lock. A round runs in a fixed order:
 * link, stream, following, lease, snapshot, check, sleep. Stopping unwinds it from the upstream
 * connection to the feed.
 */
#include "fleet/fleet.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "fleet/wire.hpp"
#include "log/log.hpp"

namespace live::fleet {

namespace {

constexpr std::string_view target = "live::fleet";
// The control thread looks at its duties at least this often.
constexpr auto control_tick = std::chrono::milliseconds(250);
// Used both for opening the link and for preparing the stream, so servers that are down are asked
// about once a second rather than at each tick.
constexpr auto link_retry = std::chrono::seconds(1);
// How long a stop waits for the holder's upstream connection to end.
constexpr auto term_end_wait = std::chrono::seconds(5);

// The buffer starts zeroed and its last byte is withheld from gethostname, so even a cut-off host
// name ends in a zero. If the call fails the host part is empty and process 4711 is called
// "-4711".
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

// The options with the instance named.
FleetOptions named(FleetOptions options) {
    if (options.instance.empty()) {
        options.instance = default_instance();
    }
    return options;
}

}  // namespace

// options_ is initialised first, with the instance already named, because the follower and the
// relay are built from it. feed_ comes before follower_, which is handed a reference to it.
Fleet::Fleet(FleetOptions options, const boost::asio::any_io_executor& feed_executor,
             client::supervisor::Options upstream, feed::LiveState& state, Readiness* readiness,
             const metrics::Metrics* metrics)
    : options_(named(std::move(options))),
      state_(state),
      readiness_(readiness),
      metrics_(metrics),
      feed_(feed_executor,
            [this] {
                // The state could not take a message: every instance fails
                // the same way, so the holder opens a fresh upstream
                // connection for all.
                if (NatsLink* link = link_for_feed_.load()) {
                    // This runs on the sequencer's executor while link_ belongs to the control
                    // thread, hence the separate atomic pointer. It is null until the link has
                    // been opened, and the request is then dropped.
                    link->ask_reconnect();
                }
            }),
      follower_(feed_, StreamFollower::Options{options_.ids, options_.stall_limit,
                                               2 * options_.snapshot_every, readiness, metrics,
                                               [this] { wake(); }}),
      relay_(HolderRelay::Options{std::move(upstream), options_.instance, options_.give_up_after,
                                  metrics,
                                  [this](HolderRelay::Ending ending) { relay_ended(ending); }}) {}

// The join comes before any member is destroyed, since the control thread uses nearly all of them
// until it returns.
Fleet::~Fleet() {
    stop();
    if (control_thread_.joinable()) {
        control_thread_.join();
    }
}

void Fleet::start() {
    control_thread_ = std::thread([this] {
        // An exception that left the thread's function would terminate the whole process, so it is
        // caught here and only the fleet feed ends.
        try {
            control();
        } catch (const std::exception& e) {
            // Nothing here is expected to throw but an allocation.
            LIVE_LOG_ERROR(target, "fleet: the control thread failed, the fleet feed ends",
                           logging::text("err", e.what()));
            // What it owns on the servers goes before the connection does.
            relay_.end();
            follower_.stop();
            reconnect_subscription_.reset();
            feed_.close();
        }
    });
}

void Fleet::stop() {
    // Set before the wake, so that the woken control thread finds it when it tests its loop
    // condition.
    stopping_.store(true);
    // Whoever waits to hand an item on gives up now.
    feed_.close();
    wake();
}

// The flag is set under the mutex, so a wake that falls between the control thread's test and its
// sleep is not lost. Several wakes during one round merge into a single further round.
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

// Leaves only a flag, because lease_ may be touched by the control thread alone; step_lease()
// picks the flag up. An ending of the kind asked needs no flag: the next round sees that the relay
// no longer runs.
void Fleet::relay_ended(HolderRelay::Ending ending) {
    if (ending == HolderRelay::Ending::overtaken) {
        overtaken_.store(true);
    } else if (ending == HolderRelay::Ending::cannot_append) {
        cannot_append_.store(true);
    }
    wake();
}

// On failure link_ stays null, which is what makes control() try again. The lease keeps to the
// link opened here, and link_ is declared before lease_ so that it is destroyed after it.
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
    link_for_feed_.store(link_.get());
    lease_.emplace(*link_, options_.instance, options_.lease);
    return true;
}

// Tried again by control() until it succeeds once. Only the first failure of a series is logged,
// or an outage would add a line every second. A failed subscription to reconnect requests does not
// fail the preparation, since following works without it.
bool Fleet::prepare() {
    result::Result<StreamFacts, std::string> facts = link_->prepare();
    if (!facts) {
        if (!reported_problem_) {
            LIVE_LOG_WARN(target, "fleet: the stream is out of reach, serving what is held",
                          logging::raw("err", facts.error()));
            reported_problem_ = true;
        }
        return false;
    }
    prepared_ = true;
    reported_problem_ = false;
    LIVE_LOG_INFO(target, "fleet: following the stream",
                  logging::text("stream", options_.settings.stream()),
                  logging::text("epoch", facts->epoch),
                  logging::integer("last", static_cast<std::int64_t>(facts->last_sequence)));
    // Every prepared instance listens, but reconnect_upstream() does nothing where no supervisor
    // runs, so only an instance with an upstream connection acts on the request.
    auto heard = link_->hear_reconnect_requests([this] { relay_.reconnect_upstream(); });
    if (heard) {
        reconnect_subscription_ = std::move(heard).value();
    } else {
        LIVE_LOG_WARN(target, "fleet: reconnect requests go unheard",
                      logging::raw("err", heard.error()));
    }
    return true;
}

void Fleet::control() {
    Clock::time_point next_check = Clock::now();
    while (!stopping_.load()) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = now + control_tick;
        // When the link opens in this round, the second condition is tested at once, so the stream
        // is prepared without waiting for another round.
        if (link_ == nullptr && !open_link()) {
            next = now + link_retry;
        } else if (!prepared_ && !prepare()) {
            next = now + link_retry;
        }
        if (prepared_) {
            if (follower_.wanted()) {
                follower_.follow(*link_);
            }
            step_lease(now);
            if (holder_.load()) {
                maybe_snapshot(now);
            }
            if (now >= next_check) {
                follower_.check(*link_, now);
                next_check = now + options_.check_every;
            }
            // The earliest duty decides the sleep: with the tick 250 ms away, the check 600 ms
            // away and the lease's step due in 100 ms, the thread sleeps 100 ms.
            next = std::min({next, lease_->next_step(), next_check});
        }
        std::unique_lock lock(mutex_);
        // A wake that arrived while the round was running has already set the flag, so the wait
        // returns at once.
        wakeup_.wait_until(lock, next, [this] { return woken_; });
        woken_ = false;
    }
    // Stopping: the upstream connection first, then the lease, so that no
    // other instance connects while this one still is.
    relay_.end();
    relay_.wait_ended(term_end_wait);
    if (lease_) {
        // The time is read afresh, as the wait above may have taken seconds.
        lease_->release(Clock::now());
    }
    holder_.store(false);
    follower_.stop();
    reconnect_subscription_.reset();
    feed_.close();
}

// The relay's endings are applied before the lease steps, so that held() below already reflects
// them. Each flag is read and cleared in one exchange, so one ending is acted on once.
void Fleet::step_lease(Clock::time_point now) {
    if (overtaken_.exchange(false)) {
        lease_->abandon();
    }
    if (cannot_append_.exchange(false)) {
        // Another instance may fare better; this one stands back for as long
        // as a lease lasts.
        lease_->release(now, options_.lease.ttl);
    }
    lease_->step(now);
    const bool held = lease_->held();
    // holder_ is the last state announced; comparing with it keeps the log and the change counter
    // to real changes, not to each round.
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
    // Compares with the relay's own state rather than with a change of the lease. A relay that
    // ended by itself under a lease still held is begun again, and one still winding down is left
    // until a later round finds it finished.
    if (held && !relay_.running()) {
        relay_.begin(*link_);
    } else if (!held && relay_.running()) {
        relay_.end();
    }
}

// A snapshot is due at once when an Initial came after the last one, say an Initial at 140 with
// the last snapshot at 100, and otherwise when snapshot_every has passed.
void Fleet::maybe_snapshot(Clock::time_point now) {
    const bool initial_since = feed_.last_initial() > snapshot_sequence_;
    if (!initial_since && now < last_snapshot_ + options_.snapshot_every) {
        return;
    }
    // Read before the state is, to be compared with the state's own position. If 120 was handed on
    // but the state stands at 119, nothing is written and last_snapshot_ stays, so the next round
    // tries again.
    const std::uint64_t handed = feed_.last_sequence();
    const std::string& epoch = follower_.epoch();
    std::string data;
    std::uint64_t sequence = 0;
    state_.read_at([&](const data::Value& document, std::uint64_t at, const std::string& /*id*/) {
        // Only a state built from this following's messages, all applied.
        if (at == handed && at > snapshot_sequence_) {
            sequence = at;
            data = pack(encode_snapshot(epoch, at, document));
        }
    });
    // Zero can serve as the mark for no snapshot, because an accepted sequence is greater than
    // snapshot_sequence_ and so at least 1.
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
    // Moved only after a successful write: an Initial at or below this sequence counts as covered
    // by a snapshot.
    snapshot_sequence_ = sequence;
    last_snapshot_ = now;
}

}  // namespace live::fleet
