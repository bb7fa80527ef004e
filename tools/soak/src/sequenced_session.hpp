// The generated session with a sequence mark in every frame: one more
// update, of the topic "SoakSequence", holding the frame's index in the
// recording. A client that reads the marks off its events sees at once
// whether one is missing or repeated (the replay loops, so the index wraps).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "replay/generate.hpp"
#include "replay/recording.hpp"

namespace soak {

[[nodiscard]] replay::Recording sequenced_session(const replay::GenerateOptions& options);

// The mark in an event's data, as the relay sends it ("soakSequence" after
// key conversion); nothing when the data holds none.
[[nodiscard]] std::optional<std::size_t> read_mark(std::string_view data);

}  // namespace soak
