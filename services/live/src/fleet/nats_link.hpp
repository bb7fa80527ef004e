// The instance's connection to the fleet's NATS servers, and the fleet's
// parts on them: the stream of upstream messages, the lease bucket and the
// state bucket. Every call blocks for at most the JetStream wait; none may
// run on a loop that serves clients.
//
// The connection is made in the background and kept: servers out of reach
// at the start, or later, are tried again without end; `on_connection` hears
// of every change, on a thread of the NATS library.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/fleet_settings.hpp"
#include "fleet/lease.hpp"
#include "result/result.hpp"

namespace live::fleet {

struct LinkOptions {
    // How long the stream keeps its messages.
    std::chrono::seconds keep_for{300};
    // The wait for an answer of the servers to one request, and to one
    // append to the stream.
    std::chrono::milliseconds wait{1000};
    std::chrono::milliseconds publish_wait{500};
    // The lease bucket's age limit.
    std::chrono::steady_clock::duration lease_ttl = std::chrono::seconds(3);
    // What the instance calls itself in the lease and to the servers.
    std::string instance;
    std::function<void(bool connected)> on_connection;
};

// What the stream is now.
struct StreamFacts {
    // Names the stream: the time it was made, in milliseconds. A stream made
    // anew (deleted, then made again) numbers from 1 again, under another
    // epoch.
    std::string epoch;
    std::uint64_t first_sequence = 0;
    std::uint64_t last_sequence = 0;
};

// One message of the stream as a follower reads it.
struct StreamMessage {
    std::uint64_t sequence = 0;
    std::string data;
    // Messages of the stream after this one, as the servers counted them
    // when they sent it.
    std::uint64_t pending = 0;
};

enum class PublishRefusal {
    // The stream holds a message this instance did not expect: another
    // instance has published since, so this one holds the upstream no longer.
    overtaken,
    unavailable,  // no answer, or another failure: worth another try
    too_large,    // larger than the servers take
};

class NatsLink final : public LeaseStore {
  public:
    // Fails for options the library refuses; servers out of reach are no
    // failure.
    static result::Result<std::unique_ptr<NatsLink>, std::string> open(
        const FleetSettings& settings, LinkOptions options);
    ~NatsLink() override;
    NatsLink(const NatsLink&) = delete;
    NatsLink& operator=(const NatsLink&) = delete;

    [[nodiscard]] bool connected() const;

    // Makes the stream and the buckets where they are missing (with as many
    // replicas as servers were given, at most 3), and binds to them.
    result::Result<StreamFacts, std::string> prepare();
    result::Result<StreamFacts, std::string> stream_facts();

    // LeaseStore: the lease bucket's key "holder".
    Revision create(const std::string& holder) override;
    Revision update(const std::string& holder, std::uint64_t revision) override;
    void remove() override;

    // Appends `data` to the stream if its last message is still
    // `expected_last` (0: whatever it is); `id` makes a publish that is tried
    // again land only once. The new message's sequence.
    result::Result<std::uint64_t, PublishRefusal> publish(std::string_view data,
                                                          std::uint64_t expected_last,
                                                          const std::string& id);

    // The state entry: the latest snapshot, nothing when there is none yet.
    result::Result<std::monostate, std::string> put_snapshot(std::string_view data);
    result::Result<std::optional<std::string>, std::string> snapshot();

    // The stream's messages from `from` on, in order, to `deliver`, on a
    // thread of the library; the stream hands them on again from where it
    // was after a connection comes back. Until the returned handle is
    // released (which waits for a call in progress to return).
    class Following;
    using Deliver = std::function<void(const StreamMessage&)>;
    result::Result<std::unique_ptr<Following>, std::string> follow(std::uint64_t from,
                                                                   Deliver deliver);

    // Asks the holder for a fresh upstream connection; heard by `on_ask`.
    void ask_reconnect();
    result::Result<std::unique_ptr<Following>, std::string> hear_reconnect_requests(
        std::function<void()> on_ask);

  private:
    struct Handles;
    NatsLink(FleetSettings settings, LinkOptions options, std::unique_ptr<Handles> handles);

    FleetSettings settings_;
    LinkOptions options_;
    std::unique_ptr<Handles> handles_;
};

class NatsLink::Following {
  public:
    struct State;
    explicit Following(std::unique_ptr<State> state);
    ~Following();
    Following(const Following&) = delete;
    Following& operator=(const Following&) = delete;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace live::fleet
