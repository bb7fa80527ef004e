// What the benchmark's upstream plays: the subscription reply and the frames
// of a recorded session, each frame stamped with a sequence number that the
// event stream carries through to the clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "replay/recording.hpp"

namespace fanout {

class Feed {
  public:
    // The frames of recording (those of the form {"M":[...]}), played in a
    // loop. With state_bytes, the initial state is padded with race control
    // messages to at least that size.
    Feed(const replay::Recording& recording, std::size_t state_bytes = 0);

    [[nodiscard]] const std::string& subscription_reply() const noexcept { return reply_; }
    [[nodiscard]] std::size_t state_size() const noexcept { return state_size_; }
    [[nodiscard]] std::size_t frame_count() const noexcept { return frames_.size(); }

    // Frame seq modulo the frame count, with one more update appended:
    // ExtrapolatedClock {"Seq": seq}. The relay merges it into the event's
    // batch as "extrapolatedClock":{...,"seq":<seq>,...}.
    [[nodiscard]] std::string stamped_frame(std::uint64_t seq) const;

    // The subscription reply of the session once `played` stamped frames have
    // been played: the state with each of those frames' updates merged into
    // it, in order, as a relay that received them holds it. What an upstream
    // answers a relay that reconnects to the same session.
    [[nodiscard]] std::string reply_after(std::uint64_t played) const;

    // The state's top-level members as the relay names them (lower camel
    // case: "CarData.z" is "carDataZ"), in byte order: the topics a stream
    // may select.
    [[nodiscard]] std::vector<std::string> topics() const;

  private:
    std::string reply_;
    std::string state_;
    std::size_t state_size_ = 0;
    std::vector<std::string> frames_;  // each without its closing "]}"
};

// The sequence number stamped into an event's data, if any.
[[nodiscard]] std::optional<std::uint64_t> find_stamp(std::string_view event_data);

}  // namespace fanout
