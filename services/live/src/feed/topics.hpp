// Topic selection: the top-level members of the live state that one event
// stream asks for (?topics=timingData,driverList), and the parts of a
// document or an update that such a stream sees.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/message.hpp"
#include "data/value.hpp"
#include "result/result.hpp"

namespace live::feed {

// The topics of a selection, sorted and each once: two requests that list
// the same topics in another order, or repeat one, select the same set.
using TopicList = std::vector<std::string>;

inline constexpr std::size_t max_topics = 64;
inline constexpr std::size_t max_topic_length = 64;

// Reads the value of a topics parameter: names of 1 to 64 ASCII letters and
// digits, separated by commas, at most 64 of them. The reason, in one line,
// for a malformed value.
[[nodiscard]] result::Result<TopicList, std::string> parse_topics(std::string_view value);

// The selection as one text: the topics joined with commas.
[[nodiscard]] std::string topics_key(const TopicList& topics);

// The members of `document` (an object) whose keys are listed; an empty
// object for any other value.
[[nodiscard]] data::Value select_members(const data::Value& document, const TopicList& topics);

// The update document of the listed topics of a message's updates, batched
// as one event's data is; nothing when none of its topics is listed.
[[nodiscard]] std::optional<data::Value> select_updates(const client::message::Updates& updates,
                                                        const TopicList& topics);

}  // namespace live::feed
