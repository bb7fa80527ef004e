// Where the sequencer takes the messages it publishes from: the instance's
// own upstream connection (the supervisor), or a fleet's shared stream of
// them (fleet/fleet_feed.hpp), which numbers and names them itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/message.hpp"
#include "client/supervisor.hpp"

namespace live::feed {

struct FeedItem {
    client::MessagePtr message;
    // The message's sequence and event id, when the source gives them;
    // 0 and empty: the sequencer numbers it.
    std::uint64_t sequence = 0;
    std::string id;
};

class FeedSource {
  public:
    FeedSource() = default;
    FeedSource(const FeedSource&) = delete;
    FeedSource& operator=(const FeedSource&) = delete;
    virtual ~FeedSource() = default;

    // The next message, in order; nothing once the source has closed. One
    // reader; must not be cancelled (it reads a channel).
    virtual boost::asio::awaitable<std::optional<FeedItem>> next() = 0;
    // The state could not apply a message: a whole new state is wanted.
    virtual void reconnect() noexcept = 0;
};

// The instance's own upstream connection.
class SupervisorSource final : public FeedSource {
  public:
    explicit SupervisorSource(client::supervisor::Supervisor& supervisor)
        : supervisor_(supervisor) {}

    boost::asio::awaitable<std::optional<FeedItem>> next() override {
        std::optional<client::MessagePtr> message = co_await supervisor_.next();
        if (!message) {
            co_return std::nullopt;
        }
        co_return FeedItem{std::move(*message), 0, {}};
    }
    void reconnect() noexcept override { supervisor_.reconnect(); }

  private:
    client::supervisor::Supervisor& supervisor_;
};

}  // namespace live::feed
