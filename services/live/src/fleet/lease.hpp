// The upstream reader role of a fleet: a lease, one key in a key-value
// bucket whose entries age out. An instance takes it by creating the key
// while it is absent, keeps it by updating it at the revision it last wrote,
// and gives it up by deleting it; an instance that dies leaves the key to
// age out, and another takes it then.
//
// The holder counts its lease as held for less than the bucket's age limit
// after the last renewal it sent (the margin), so that it has let go of the
// upstream before the entry can have aged out anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "result/result.hpp"

namespace live::fleet {

// Where the lease is kept (the fleet's bucket; a fake in tests). Calls block.
class LeaseStore {
  public:
    enum class Refusal {
        taken,        // the key is there (create) or at another revision (update)
        unavailable,  // no answer: the servers are out of reach, or busy
    };
    using Revision = result::Result<std::uint64_t, Refusal>;

    LeaseStore() = default;
    LeaseStore(const LeaseStore&) = delete;
    LeaseStore& operator=(const LeaseStore&) = delete;
    virtual ~LeaseStore() = default;

    virtual Revision create(const std::string& holder) = 0;
    virtual Revision update(const std::string& holder, std::uint64_t revision) = 0;
    // Best effort.
    virtual void remove() = 0;
};

struct LeaseTimes {
    // The bucket's age limit.
    std::chrono::steady_clock::duration ttl = std::chrono::seconds(3);
    std::chrono::steady_clock::duration renew_every = std::chrono::milliseconds(500);
    // How often an instance without the lease tries to take it.
    std::chrono::steady_clock::duration take_every = std::chrono::milliseconds(250);
    std::chrono::steady_clock::duration margin = std::chrono::seconds(1);
};

class Lease {
  public:
    using Clock = std::chrono::steady_clock;

    enum class Change { none, taken, lost };

    Lease(LeaseStore& store, std::string holder, LeaseTimes times = {});

    // Takes, renews or lets go of the lease as it is due at `now` (the time
    // the call starts). Returns what changed.
    Change step(Clock::time_point now);
    // When the next step is due.
    [[nodiscard]] Clock::time_point next_step() const noexcept { return next_; }

    [[nodiscard]] bool held() const noexcept { return held_; }

    // Given up: the holder stops; the key is deleted while it is still ours.
    // No new try to take it before `now + pause`.
    void release(Clock::time_point now, Clock::duration pause = Clock::duration::zero());
    // Lost by another sign (the stream took a message from someone else):
    // held no longer, and not renewed.
    void abandon() noexcept;

  private:
    Change expire(Clock::time_point now);

    LeaseStore& store_;
    std::string holder_;
    LeaseTimes times_;
    bool held_ = false;
    // The revision last written, while it may still be ours: after the
    // lease ran out here, renewing at it takes the lease back at once if
    // nobody else has written since.
    std::optional<std::uint64_t> revision_;
    Clock::time_point valid_until_{};
    Clock::time_point next_{};
};

}  // namespace live::fleet
