// The topic selections that a run's clients ask for (?topics=...): distinct
// sets of the feed's topics, each holding the topic that carries the
// benchmark's stamp, so that every client's events can still be counted and
// timed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fanout {

// Topics in byte order, each once, as the relay names them.
using Selection = std::vector<std::string>;

// The topic the upstream's stamp goes in (feed.hpp): in every selection.
inline constexpr std::string_view stamp_topic = "extrapolatedClock";

// `count` distinct selections of `topics` (the feed's, sorted), the stamp's
// topic in each. The first is every topic but carDataZ and positionZ (the
// telemetry, which a timing page does not show); then a dashboard's ten, a
// timing tower, race control, the telemetry alone, the weather and the
// session, the statistics, the radio and the pit lane (each of the topics
// the feed has, dropped when it repeats an earlier one); then subsets in a
// fixed scrambled order. Throws when the feed's topics do not have `count`
// distinct selections.
[[nodiscard]] std::vector<Selection> choose_selections(const std::vector<std::string>& topics,
                                                       std::size_t count);

// The value of the topics parameter: the names joined with commas.
[[nodiscard]] std::string topics_query(const Selection& selection);

// The selection in a few words beside every topic of the feed: "all but
// carDataZ,positionZ" when it leaves out fewer than it holds, else the
// names.
[[nodiscard]] std::string describe(const Selection& selection,
                                   const std::vector<std::string>& topics);

}  // namespace fanout
