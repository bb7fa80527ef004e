#include "fleet/stream_follower.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "fleet/wire.hpp"
#include "log/log.hpp"

namespace live::fleet {

namespace {

constexpr std::string_view target = "live::fleet";

void set(prometheus::Gauge* gauge, double value) {
    if (gauge != nullptr) {
        gauge->Set(value);
    }
}

}  // namespace

// One following of the stream, as its messages' handler sees it.
struct StreamFollower::Following {
    std::uint64_t generation = 0;
    std::string epoch;
    std::uint64_t expected = 0;  // the sequence of the next message
    bool await_initial = false;  // no state to build on: updates are skipped
    bool gap = false;
};

StreamFollower::StreamFollower(FleetFeed& feed, Options options)
    : feed_(feed), options_(std::move(options)) {}

StreamFollower::~StreamFollower() = default;

void StreamFollower::stop() {
    subscription_.reset();
}

std::string StreamFollower::id_of(const std::string& epoch, std::uint64_t sequence) const {
    return options_.ids ? epoch + "-" + std::to_string(sequence) : std::string();
}

void StreamFollower::follow(NatsLink& link) {
    result::Result<StreamFacts, std::string> facts = link.stream_facts();
    if (!facts) {
        return;  // tried again on the next round
    }
    // The old following ends before the new begins, and nothing of it is
    // handed on after this: what was handed last is where the new one goes
    // on from.
    subscription_.reset();
    const std::uint64_t generation = ++generation_;
    const std::uint64_t handed = feed_.begin_generation(generation);
    const std::uint64_t have = facts->epoch == epoch_ ? handed : 0;
    const std::uint64_t first = std::max<std::uint64_t>(facts->first_sequence, 1);
    auto following = std::make_shared<Following>();
    following->generation = generation;
    following->epoch = facts->epoch;
    std::optional<feed::FeedItem> start;
    if (have > 0 && have + 1 >= first) {
        following->expected = have + 1;  // the messages after ours are all there
    } else {
        result::Result<std::optional<std::string>, std::string> stored = link.snapshot();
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
                                       snapshot->sequence, id_of(facts->epoch, snapshot->sequence)};
            }
        }
        if (!start) {
            // Nothing to build on: from the oldest message held, and from
            // its first Initial on; the holder is asked for a fresh one.
            following->expected =
                facts->last_sequence + 1 >= first ? first : facts->last_sequence + 1;
            following->await_initial = true;
            link.ask_reconnect();
            LIVE_LOG_WARN(target,
                          "fleet: no snapshot to start from, waiting for a whole state in the "
                          "stream");
        }
    }
    epoch_ = facts->epoch;
    if (start) {
        feed_.deliver(generation, std::move(*start));
    }
    result::Result<std::unique_ptr<NatsLink::Following>, std::string> subscribed = link.follow(
        following->expected,
        [this, following](const StreamMessage& message) { on_message(*following, message); });
    if (!subscribed) {
        LIVE_LOG_WARN(target, "fleet: cannot follow the stream yet",
                      logging::raw("err", subscribed.error()));
        return;  // still wanted
    }
    subscription_ = std::move(subscribed).value();
    wanted_.store(false);
    behind_since_.reset();
}

void StreamFollower::on_message(Following& following, const StreamMessage& message) {
    if (following.gap || message.sequence < following.expected) {
        return;  // handed on already, or this following is being replaced
    }
    if (message.sequence > following.expected) {
        LIVE_LOG_WARN(target, "fleet: messages of the stream are gone, following it anew",
                      logging::integer("expected", static_cast<std::int64_t>(following.expected)),
                      logging::integer("got", static_cast<std::int64_t>(message.sequence)));
        following.gap = true;
        wanted_.store(true);
        if (options_.wake) {
            options_.wake();
        }
        return;
    }
    following.expected = message.sequence + 1;
    if (options_.metrics != nullptr) {
        set(options_.metrics->fleet_behind_messages, static_cast<double>(message.pending));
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
    feed_.deliver(following.generation,
                  feed::FeedItem{std::make_shared<const client::Message>(std::move(*decoded)),
                                 message.sequence, id_of(following.epoch, message.sequence)});
}

void StreamFollower::check(NatsLink& link, Clock::time_point now) {
    result::Result<StreamFacts, std::string> facts = link.stream_facts();
    if (!facts) {
        return;  // out of touch: the connection's state says so
    }
    if (facts->epoch != epoch_) {
        LIVE_LOG_WARN(target, "fleet: the stream was made anew, following it from its start");
        wanted_.store(true);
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
        wanted_.store(true);
    }
    last_checked_ = handed;
    if (options_.readiness != nullptr) {
        options_.readiness->fleet_behind(lag);
    }
    if (options_.metrics != nullptr) {
        set(options_.metrics->fleet_behind_messages, static_cast<double>(behind));
        set(options_.metrics->fleet_behind_seconds, std::chrono::duration<double>(lag).count());
    }
}

}  // namespace live::fleet
