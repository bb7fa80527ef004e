// A topic selection in use: the streams that asked for the same topics share
// it, its events are rendered once per message for all of them (with a
// shared deflate stream of their own), and its "initial" event once per
// state version.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "feed/initial_event.hpp"
#include "feed/topics.hpp"

namespace live::feed {

struct TopicSet {
    TopicSet(std::uint64_t id_, TopicList topics_)
        : id(id_), topics(std::move(topics_)), key(topics_key(topics)) {}

    const std::uint64_t id;  // never reused in a run
    const TopicList topics;
    const std::string key;

    // Under the live state's lock:
    std::size_t streams = 0;  // the streams that read it
    // Since when it has had no stream; it is dropped once idle for long.
    std::chrono::steady_clock::time_point idle_since{};
    std::shared_ptr<InitialEvent> initial;  // of the current version, once asked for
};
using TopicSetPtr = std::shared_ptr<TopicSet>;

}  // namespace live::feed
