/*
 * Wraps the NATS C library for one instance: it opens a connection, makes or binds one stream and
 * two key-value buckets, and turns the library's status codes into the few refusals and texts
 * callers act on. A link comes from open(); until prepare() has bound the buckets, lease and
 * snapshot calls answer unavailable or "not prepared" without asking a server. Handles holds the
 * connection's objects and Following::State those of a subscription, and the library's threads
 * reach both through raw closure pointers. Their addresses therefore stay fixed on the heap, and
 * both destructors wait on a Done for the library's last callback.
 */
#include "fleet/nats_link.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace live::fleet {

namespace {

constexpr std::string_view target = "live::fleet";
// One fixed key, so that all instances compete for the same entry; which of them holds it is told
// by the value.
constexpr const char* lease_key = "holder";
constexpr const char* snapshot_key = "snapshot";
constexpr std::int64_t nanoseconds_per_millisecond = 1'000'000;
// How long a closing handle waits for the library to be done with it.
constexpr auto library_done_wait = std::chrono::seconds(5);

// The library takes ages and heartbeats in nanoseconds: 3 s becomes 3,000,000,000. Zero stays
// zero, which as an age limit means none.
std::int64_t nanoseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// The library's text for the failure of the last call on this thread.
std::string failure(natsStatus status) {
    // The error text belongs to the calling thread and later library calls may replace it, so this
    // is called right after the failure and before any cleanup.
    const char* last = nats_GetLastError(nullptr);
    std::string text = natsStatus_GetText(status);
    if (last != nullptr && *last != '\0') {
        text += ": ";
        text += last;
    }
    return text;
}

// The key-value calls hand back no JetStream error code, so the server's text is the only sign
// that another write came first. It must be asked on the thread of the failed call, before another
// library call. A text that does not match counts as unavailable, after which Lease keeps its
// revision and tries again.
bool wrong_last_sequence() {
    const char* last = nats_GetLastError(nullptr);
    return last != nullptr &&
           std::string_view(last).find("wrong last sequence") != std::string_view::npos;
}

// Signalled once by a callback of the library, waited for by an owner.
struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    // Stays true once set, so a signal that comes before the wait is not missed.
    bool done = false;

    // Notified under the lock: the waiter may destroy this as soon as it
    // sees `done`, so the notification must be over by the time it can.
    void signal() {
        std::lock_guard lock(mutex);
        done = true;
        changed.notify_all();
    }
    // False when library_done_wait passed without a signal: the library may then still be using
    // what the owner wants to free.
    bool wait() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, library_done_wait, [this] { return done; });
    }
};

// What the connection's callbacks reach; outlives the connection.
struct ConnectionEvents {
    std::function<void(bool)> on_connection;
    // Set by the closing thread and read on a thread of the library, hence atomic.
    std::atomic<bool> closing{false};  // a close drops the connection on purpose
    Done closed;
};

// Registered both for a first connection made in the background and for each later reconnection. A
// first attempt that succeeds at once is reported by open() instead.
void on_connected(natsConnection* /*connection*/, void* closure) {
    auto* events = static_cast<ConnectionEvents*>(closure);
    LIVE_LOG_INFO(target, "fleet: connected to NATS");
    if (events->on_connection) {
        events->on_connection(true);
    }
}

void on_disconnected(natsConnection* /*connection*/, void* closure) {
    auto* events = static_cast<ConnectionEvents*>(closure);
    if (events->closing.load()) {
        return;
    }
    LIVE_LOG_WARN(target, "fleet: disconnected from NATS, reconnecting");
    if (events->on_connection) {
        events->on_connection(false);
    }
}

void on_closed(natsConnection* /*connection*/, void* closure) {
    static_cast<ConnectionEvents*>(closure)->closed.signal();
}

// Hears failures that no call returns, such as those of a subscription in the background. They are
// only logged, and no closure is registered for it.
void on_error(natsConnection* /*connection*/, natsSubscription* /*subscription*/, natsStatus status,
              void* /*closure*/) {
    LIVE_LOG_WARN(target, "fleet: NATS error", logging::text("err", natsStatus_GetText(status)));
}

constexpr std::string_view epoch_prefix = "epoch ";

// Wall clock, not steady_clock: the steady clock's origin is arbitrary, so its values would mean
// nothing to another process or after a reboot.
std::string made_now() {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(since.count());
}

// The epoch the stream was made with; for a stream made otherwise, the
// creation time in seconds, which the servers agree on.
StreamFacts facts_of(const jsStreamInfo& info) {
    std::string epoch;
    if (info.Config != nullptr && info.Config->Description != nullptr &&
        std::string_view(info.Config->Description).starts_with(epoch_prefix)) {
        // "epoch 1234" gives "1234": the text is taken as it stands, so each instance reads the
        // same epoch whatever its own clock says.
        epoch = std::string(std::string_view(info.Config->Description).substr(epoch_prefix.size()));
    } else {
        // Integer division drops the part in which the servers differ: 5,999,999,999 ns is 5,999
        // ms, which gives "5".
        epoch = std::to_string(info.Created / nanoseconds_per_millisecond / 1000);
    }
    return StreamFacts{std::move(epoch), info.State.FirstSeq, info.State.LastSeq};
}

}  // namespace

// Owns the library's objects for one link. `events` is passed to the library by address, so this
// struct must not move once open() has registered the callbacks.
struct NatsLink::Handles {
    ConnectionEvents events;
    natsOptions* options = nullptr;
    natsConnection* connection = nullptr;
    jsCtx* jetstream = nullptr;
    std::mutex mutex;                 // guards the two buckets' handles
    kvStore* lease_bucket = nullptr;  // set by prepare()
    kvStore* state_bucket = nullptr;

    // Users of the connection go before it, and the options last. A failed open() also ends here,
    // with the handles it did not reach still null.
    ~Handles() {
        kvStore_Destroy(lease_bucket);
        kvStore_Destroy(state_bucket);
        jsCtx_Destroy(jetstream);
        if (connection != nullptr) {
            // Must come before the close, which itself triggers on_disconnected: otherwise a plain
            // shutdown would log a warning and tell the owner the connection was lost.
            events.closing.store(true);
            natsConnection_Close(connection);
            // on_closed signals through `events`, a member of this struct, so the close is waited
            // for before the members go.
            events.closed.wait();
            natsConnection_Destroy(connection);
        }
        natsOptions_Destroy(options);
    }

    kvStore* lease() {
        std::lock_guard lock(mutex);
        return lease_bucket;
    }
    kvStore* state() {
        std::lock_guard lock(mutex);
        return state_bucket;
    }
};

// The closure of a subscription's callbacks. `handle` must be set before subscribing, since a
// message can arrive before the subscribe call has returned.
struct NatsLink::Following::State {
    natsSubscription* subscription = nullptr;
    std::function<void(natsMsg*)> handle;
    Done complete;
};

NatsLink::Following::Following(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Not to be run from the subscription's own handler: completion is signalled only after the
// handler returns, so it would wait for itself until library_done_wait ran out.
NatsLink::Following::~Following() {
    natsSubscription_Unsubscribe(state_->subscription);
    // The handler may still be running: its state goes once it has returned,
    // or is left to the library if it never says so.
    if (!state_->complete.wait()) {
        LIVE_LOG_WARN(target, "fleet: a subscription did not end in time");
        // Without this the unique_ptr would free the state at the end of the destructor, under a
        // handler that may still be using it. The subscription is left undestroyed for the same
        // reason.
        static_cast<void>(state_.release());
        return;
    }
    natsSubscription_Destroy(state_->subscription);
}

namespace {

// Shared by stream followers and reconnect requests; only `handle` differs. The message is freed
// as soon as the handler returns, so a handler must copy what it wants to keep.
void on_message(natsConnection* /*connection*/, natsSubscription* /*subscription*/,
                natsMsg* message, void* closure) {
    static_cast<NatsLink::Following::State*>(closure)->handle(message);
    natsMsg_Destroy(message);
}

// Called by the library once the subscription has ended and its last handler call has returned,
// which is what ~Following waits for.
void on_complete(void* closure) {
    static_cast<NatsLink::Following::State*>(closure)->complete.signal();
}

}  // namespace

result::Result<std::unique_ptr<NatsLink>, std::string> NatsLink::open(const FleetSettings& settings,
                                                                      LinkOptions options) {
    auto handles = std::make_unique<Handles>();
    // A copy, since `options` is still needed below and is moved into the link at the end.
    handles->events.on_connection = options.on_connection;
    std::vector<const char*> servers;
    servers.reserve(settings.servers.size());
    for (const std::string& server : settings.servers) {
        servers.push_back(server.c_str());
    }
    natsStatus status = natsOptions_Create(&handles->options);
    natsOptions* o = handles->options;
    // Keeps the first failure: once status is not NATS_OK, later results are dropped, so one check
    // after the whole list is enough.
    const auto step = [&status](natsStatus next) {
        if (status == NATS_OK) {
            status = next;
        }
    };
    step(natsOptions_SetServers(o, servers.data(), static_cast<int>(servers.size())));
    step(natsOptions_SetName(o, options.instance.c_str()));
    // -1 lifts the limit on attempts; with a limit, a long outage would close the connection for
    // good.
    step(natsOptions_SetMaxReconnect(o, -1));
    step(natsOptions_SetReconnectWait(o, 250));
    step(natsOptions_SetTimeout(o, 1000));
    // A server that stops answering without closing is left after 3 s.
    step(natsOptions_SetPingInterval(o, 1000));
    step(natsOptions_SetMaxPingsOut(o, 3));
    // With a callback given here, a failed first attempt makes the connect return
    // NATS_NOT_YET_CONNECTED and go on in the background, instead of failing or blocking.
    step(natsOptions_SetRetryOnFailedConnect(o, true, on_connected, &handles->events));
    step(natsOptions_SetDisconnectedCB(o, on_disconnected, &handles->events));
    step(natsOptions_SetReconnectedCB(o, on_connected, &handles->events));
    step(natsOptions_SetClosedCB(o, on_closed, &handles->events));
    step(natsOptions_SetErrorHandler(o, on_error, nullptr));
    if (status != NATS_OK) {
        return result::fail("NATS options refused: " + failure(status));
    }
    status = natsConnection_Connect(&handles->connection, o);
    // Not a failure: the link is returned unconnected, and on_connected tells the owner later.
    if (status == NATS_NOT_YET_CONNECTED) {
        LIVE_LOG_WARN(target, "fleet: NATS is out of reach, connecting in the background");
    } else if (status != NATS_OK) {
        return result::fail("NATS connection refused: " + failure(status));
    } else {
        LIVE_LOG_INFO(target, "fleet: connected to NATS");
        // Runs on the caller's thread before open() has returned, so the callback cannot count on
        // having the link yet.
        if (options.on_connection) {
            options.on_connection(true);
        }
    }
    jsOptions jetstream_options;
    jsOptions_Init(&jetstream_options);
    jetstream_options.Wait = options.wait.count();
    status = natsConnection_JetStream(&handles->jetstream, handles->connection, &jetstream_options);
    if (status != NATS_OK) {
        return result::fail("JetStream refused: " + failure(status));
    }
    return std::unique_ptr<NatsLink>(
        new NatsLink(settings, std::move(options), std::move(handles)));
}

NatsLink::NatsLink(FleetSettings settings, LinkOptions options, std::unique_ptr<Handles> handles)
    : settings_(std::move(settings)), options_(std::move(options)), handles_(std::move(handles)) {}

NatsLink::~NatsLink() = default;

bool NatsLink::connected() const {
    return natsConnection_Status(handles_->connection) == NATS_CONN_STATUS_CONNECTED;
}

result::Result<StreamFacts, std::string> NatsLink::prepare() {
    // One server gives 1 replica, two give 2, five give 3.
    const int replicas = static_cast<int>(std::min<std::size_t>(settings_.servers.size(), 3));
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status =
        js_GetStreamInfo(&info, handles_->jetstream, settings_.stream().c_str(), nullptr, &code);
    // Only a missing stream is made. One that exists keeps its settings, so a changed keep_for
    // does not reach it. When two instances find it missing at once, their descriptions usually
    // differ and the later request is refused; prepare() then fails, and another call finds the
    // stream.
    if (status == NATS_NOT_FOUND) {
        const std::string name = settings_.stream();
        const std::string subject = settings_.subject();
        const char* subjects[] = {subject.c_str()};
        // The configuration only points at name, subject and description, so those strings must
        // live until js_AddStream has returned.
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        config.Name = name.c_str();
        config.Subjects = subjects;
        config.SubjectsLen = 1;
        config.Storage = js_FileStorage;
        config.Retention = js_LimitsPolicy;
        config.Discard = js_DiscardOld;
        config.MaxAge = nanoseconds(options_.keep_for);
        // The window in which a repeated message id is recognised may not exceed the age limit.
        // The default keep_for of 300 s gives 60 s; 30 s would give 30 s.
        config.Duplicates = std::min(config.MaxAge, nanoseconds(std::chrono::minutes(1)));
        config.Replicas = replicas;
        // The epoch travels in the stream's configuration, which every
        // replica keeps as it was made: the creation time the servers report
        // differs between them, and after a restart.
        const std::string description = std::string(epoch_prefix) + made_now();
        config.Description = description.c_str();
        status = js_AddStream(&info, handles_->jetstream, &config, nullptr, &code);
        if (status == NATS_OK) {
            LIVE_LOG_INFO(target, "fleet: stream made", logging::text("stream", name),
                          logging::integer("replicas", replicas));
        }
    }
    if (status != NATS_OK) {
        return result::fail("the stream " + settings_.stream() + ": " + failure(status));
    }
    // Copied out, since the next line frees what `info` points to.
    StreamFacts facts = facts_of(*info);
    jsStreamInfo_Destroy(info);

    // Binds to a bucket, making it if missing; as with the stream, an existing bucket keeps its
    // age limit. The requests to the servers are done before the lock is taken, which covers only
    // the exchange of the handle.
    const auto bind = [&](const std::string& bucket, std::chrono::steady_clock::duration ttl,
                          kvStore** out) -> result::Result<std::monostate, std::string> {
        kvStore* store = nullptr;
        natsStatus bound = js_KeyValue(&store, handles_->jetstream, bucket.c_str());
        if (bound == NATS_NOT_FOUND) {
            kvConfig config;
            kvConfig_Init(&config);
            config.Bucket = bucket.c_str();
            config.History = 1;
            config.TTL = nanoseconds(ttl);
            config.StorageType = js_FileStorage;
            config.Replicas = replicas;
            bound = js_CreateKeyValue(&store, handles_->jetstream, &config);
        }
        if (bound != NATS_OK) {
            return result::fail("the bucket " + bucket + ": " + failure(bound));
        }
        std::lock_guard lock(handles_->mutex);
        // prepare() may be called again; the handle of an earlier bind would otherwise leak.
        kvStore_Destroy(*out);
        *out = store;
        return std::monostate();
    };
    if (auto lease = bind(settings_.lease_bucket(), options_.lease_ttl, &handles_->lease_bucket);
        !lease) {
        return result::fail(std::move(lease).error());
    }
    // The empty duration is zero, no age limit: a snapshot stays until the next one replaces it.
    // If this bind fails, the lease bucket stays bound although prepare() reports a failure.
    if (auto state = bind(settings_.state_bucket(), {}, &handles_->state_bucket); !state) {
        return result::fail(std::move(state).error());
    }
    return facts;
}

// Makes nothing, unlike prepare(): a missing stream is a failure here.
result::Result<StreamFacts, std::string> NatsLink::stream_facts() {
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status =
        js_GetStreamInfo(&info, handles_->jetstream, settings_.stream().c_str(), nullptr, &code);
    if (status != NATS_OK) {
        return result::fail("the stream " + settings_.stream() + ": " + failure(status));
    }
    StreamFacts facts = facts_of(*info);
    jsStreamInfo_Destroy(info);
    return facts;
}

LeaseStore::Revision NatsLink::create(const std::string& holder) {
    kvStore* bucket = handles_->lease();
    if (bucket == nullptr) {
        return result::fail(Refusal::unavailable);
    }
    std::uint64_t revision = 0;
    const natsStatus status = kvStore_Create(&revision, bucket, lease_key, holder.data(),
                                             static_cast<int>(holder.size()));
    if (status == NATS_OK) {
        return revision;
    }
    // Creating expects the key to have no live entry, so a key that is there is refused as a wrong
    // last sequence. Anything else, a timeout included, says nothing about who holds the lease.
    return result::fail(wrong_last_sequence() ? Refusal::taken : Refusal::unavailable);
}

LeaseStore::Revision NatsLink::update(const std::string& holder, std::uint64_t revision) {
    kvStore* bucket = handles_->lease();
    if (bucket == nullptr) {
        return result::fail(Refusal::unavailable);
    }
    std::uint64_t written = 0;
    const natsStatus status = kvStore_Update(&written, bucket, lease_key, holder.data(),
                                             static_cast<int>(holder.size()), revision);
    if (status == NATS_OK) {
        return written;
    }
    // If this instance wrote revision 7 and another has since written 8, an update at 7 is refused
    // as taken, and Lease drops its revision and goes back to creating.
    return result::fail(wrong_last_sequence() ? Refusal::taken : Refusal::unavailable);
}

// Deletes whatever entry is there, without checking the revision, so it may be called only while
// the lease is held. Lease::release() keeps to that by asking only before valid_until_.
void NatsLink::remove() {
    if (kvStore* bucket = handles_->lease(); bucket != nullptr) {
        if (const natsStatus status = kvStore_Delete(bucket, lease_key); status != NATS_OK) {
            LIVE_LOG_WARN(target, "fleet: the lease could not be given up, it ages out",
                          logging::raw("err", failure(status)));
        }
    }
}

result::Result<std::uint64_t, PublishRefusal> NatsLink::publish(std::string_view data,
                                                                std::uint64_t expected_last,
                                                                const std::string& id) {
    // Refused before sending, as no retry could help. The limit is told by the server, so it
    // counts only while connected; otherwise an unknown limit of 0 would make every message too
    // large. The inner max keeps a negative value from turning into a huge size_t.
    if (data.size() > static_cast<std::size_t>(std::max<std::int64_t>(
                          natsConnection_GetMaxPayload(handles_->connection), 0)) &&
        connected()) {
        return result::fail(PublishRefusal::too_large);
    }
    jsPubOptions options;
    jsPubOptions_Init(&options);
    // A retry must repeat both id and expected_last. Say a message expecting 41 lands as 42 but
    // the answer is lost: the same id sent again within the duplicate window is answered with 42
    // and adds nothing.
    options.MsgId = id.c_str();
    options.ExpectLastSeq = expected_last;
    options.MaxWait = options_.publish_wait.count();
    jsPubAck* ack = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status =
        js_Publish(&ack, handles_->jetstream, settings_.subject().c_str(), data.data(),
                   static_cast<int>(data.size()), &options, &code);
    if (status == NATS_OK && ack != nullptr) {
        const std::uint64_t sequence = ack->Sequence;
        jsPubAck_Destroy(ack);
        return sequence;
    }
    jsPubAck_Destroy(ack);
    // Publishing does hand back the server's error code, so no text is searched here. The code
    // stays 0 when no server answered.
    if (code == JSStreamWrongLastSequenceErr) {
        return result::fail(PublishRefusal::overtaken);
    }
    // The library's own size check, for a message that passed the test above, for instance because
    // the link was not connected at that moment.
    if (status == NATS_MAX_PAYLOAD) {
        return result::fail(PublishRefusal::too_large);
    }
    // The message may have landed all the same if only the answer was lost, hence the need for the
    // same id on another try.
    return result::fail(PublishRefusal::unavailable);
}

// Replaces the entry whatever its revision: the last writer wins.
result::Result<std::monostate, std::string> NatsLink::put_snapshot(std::string_view data) {
    kvStore* bucket = handles_->state();
    if (bucket == nullptr) {
        return result::fail(std::string("not prepared"));
    }
    std::uint64_t revision = 0;
    const natsStatus status =
        kvStore_Put(&revision, bucket, snapshot_key, data.data(), static_cast<int>(data.size()));
    if (status != NATS_OK) {
        return result::fail(failure(status));
    }
    return std::monostate();
}

result::Result<std::optional<std::string>, std::string> NatsLink::snapshot() {
    kvStore* bucket = handles_->state();
    if (bucket == nullptr) {
        return result::fail(std::string("not prepared"));
    }
    kvEntry* entry = nullptr;
    const natsStatus status = kvStore_Get(&entry, bucket, snapshot_key);
    // No snapshot yet is a normal answer, an empty optional, so that callers can tell it from a
    // failed read.
    if (status == NATS_NOT_FOUND) {
        return std::optional<std::string>();
    }
    if (status != NATS_OK) {
        return result::fail(failure(status));
    }
    // The value belongs to the entry and is copied before the entry is destroyed. The explicit
    // length keeps any zero bytes in it.
    const auto* bytes = static_cast<const char*>(kvEntry_Value(entry));
    std::optional<std::string> data(std::in_place, bytes,
                                    static_cast<std::size_t>(kvEntry_ValueLen(entry)));
    kvEntry_Destroy(entry);
    return data;
}

result::Result<std::unique_ptr<NatsLink::Following>, std::string> NatsLink::follow(
    std::uint64_t from, Deliver deliver) {
    auto state = std::make_unique<Following::State>();
    state->handle = [deliver = std::move(deliver)](natsMsg* message) {
        // Sequence and pending count come from the metadata JetStream adds to a delivery, not from
        // the payload.
        jsMsgMetaData* meta = nullptr;
        if (natsMsg_GetMetaData(&meta, message) != NATS_OK) {
            return;  // not a message of the stream
        }
        StreamMessage out{meta->Sequence.Stream,
                          std::string(natsMsg_GetData(message),
                                      static_cast<std::size_t>(natsMsg_GetDataLength(message))),
                          meta->NumPending};
        jsMsgMetaData_Destroy(meta);
        // `out` is gone once deliver returns, so a follower copies what it keeps. While deliver
        // runs, the next message of this subscription waits.
        deliver(out);
    };
    jsSubOptions options;
    jsSubOptions_Init(&options);
    // An ordered consumer needs no acknowledgements; on a gap the library makes it again after the
    // last message it handed on.
    options.Ordered = true;
    // 0 and 1 both mean the whole stream. 42 starts with message 42 itself or, if that has aged
    // out, with the first one still kept, so a follower can see a first sequence above the one it
    // asked for.
    options.Config.DeliverPolicy = from <= 1 ? js_DeliverAll : js_DeliverByStartSequence;
    options.Config.OptStartSeq = from <= 1 ? 0 : from;
    // A consumer whose server went away is made again after a few missed
    // heartbeats: kept short, so that the feed goes on soon.
    options.Config.Heartbeat = nanoseconds(std::chrono::seconds(1));
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status =
        js_Subscribe(&state->subscription, handles_->jetstream, settings_.subject().c_str(),
                     on_message, state.get(), nullptr, &options, &code);
    if (status == NATS_OK) {
        status = natsSubscription_SetOnCompleteCB(state->subscription, on_complete, state.get());
    }
    if (status != NATS_OK) {
        // Taken before the cleanup, whose calls could replace the error text.
        std::string reason = failure(status);
        if (state->subscription != nullptr) {
            natsSubscription_Unsubscribe(state->subscription);
            natsSubscription_Destroy(state->subscription);
        }
        return result::fail("following the stream: " + reason);
    }
    // Moving the unique_ptr leaves the State at its address, so the closures the library already
    // holds stay valid.
    return std::make_unique<Following>(std::move(state));
}

// A plain NATS message, not one of the stream: it is not stored or acknowledged, so a request sent
// while nobody listens is lost. The result is not reported to the caller.
void NatsLink::ask_reconnect() {
    natsConnection_Publish(handles_->connection, settings_.reconnect_subject().c_str(), "", 0);
}

// A plain subscription, so only requests sent while it is in place are heard. `on_ask` runs on a
// thread of the library, and releasing the handle waits for a call in progress, as with follow().
result::Result<std::unique_ptr<NatsLink::Following>, std::string> NatsLink::hear_reconnect_requests(
    std::function<void()> on_ask) {
    auto state = std::make_unique<Following::State>();
    // The message's arrival is the whole request; its content is not looked at.
    state->handle = [on_ask = std::move(on_ask)](natsMsg* /*message*/) { on_ask(); };
    natsStatus status =
        natsConnection_Subscribe(&state->subscription, handles_->connection,
                                 settings_.reconnect_subject().c_str(), on_message, state.get());
    if (status == NATS_OK) {
        status = natsSubscription_SetOnCompleteCB(state->subscription, on_complete, state.get());
    }
    if (status != NATS_OK) {
        std::string reason = failure(status);
        if (state->subscription != nullptr) {
            natsSubscription_Unsubscribe(state->subscription);
            natsSubscription_Destroy(state->subscription);
        }
        return result::fail("hearing reconnect requests: " + reason);
    }
    return std::make_unique<Following>(std::move(state));
}

}  // namespace live::fleet
