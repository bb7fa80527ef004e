// Renders each upstream message once for every reader: the whole feed's
// event and the event of each topic set in use, each set with a shared
// deflate stream of its own (compression/rendered_event.hpp), with the id of
// the message when ids are on. Used by one task at a time (the sequencer).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "client/message.hpp"
#include "compression/rendered_event.hpp"
#include "data/value.hpp"
#include "feed/published.hpp"
#include "feed/topic_set.hpp"

namespace live::feed {

class Publisher {
  public:
    struct Options {
        std::uint64_t keyframe_every = compression::keyframe_interval;
    };

    explicit Publisher(Options options);
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // The events of `message`, numbered `sequence`, with the id line `id`
    // (none when empty), for the whole feed and for every set of `sets`.
    // `patch`: an Initial's state as an update of the state before it
    // (state_patch.hpp), sent in its place.
    [[nodiscard]] std::shared_ptr<Published> render(const client::Message& message,
                                                    std::uint64_t sequence, const std::string& id,
                                                    const std::optional<data::Value>& patch,
                                                    const std::vector<TopicSetPtr>& sets);

    // The event of a set that came into use after render() for the same
    // message: added to `item` before it is published.
    void render_for(Published& item, const client::Message& message,
                    const std::optional<data::Value>& patch, const TopicSet& set);

    // The sets no longer in use: their shared streams are dropped.
    void forget(const std::vector<TopicSetPtr>& in_use);

    // The next events start every shared stream afresh (a keyframe): after a
    // failure, the piece a stream last compressed may never have been sent.
    void restart() noexcept;

  private:
    compression::RenderedEventPtr render_selected(const client::Message& message,
                                                  const std::optional<data::Value>& patch,
                                                  const TopicSet& set, const std::string& id);

    Options options_;
    compression::EventRenderer whole_;
    std::map<std::uint64_t, std::unique_ptr<compression::EventRenderer>> sets_;
};

}  // namespace live::feed
