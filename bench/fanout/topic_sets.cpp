/*
 * Builds the sets of topics that clients ask for, and turns a set into query text or a short
 * label. choose_selections() offers a few fixed selections first and then subsets read off the
 * bits of a number, and add_new() takes each one only if it is new and there is still room.
 * Everything rests on byte order: membership is a binary search and duplicates are found by
 * comparing whole vectors, so a selection must be sorted before it is offered or looked into.
 */
#include "topic_sets.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>

namespace fanout {

namespace {

// topics must be sorted in byte order; in an unsorted list the search can miss a topic that is
// there.
bool has(const std::vector<std::string>& topics, std::string_view topic) {
    return std::binary_search(topics.begin(), topics.end(), topic);
}

// The named topics the feed has, with the stamp's topic.
Selection of(const std::vector<std::string>& topics,
             std::initializer_list<std::string_view> names) {
    Selection selection{std::string(stamp_topic)};
    for (const std::string_view name : names) {
        if (has(topics, name)) {
            selection.emplace_back(name);
        }
    }
    std::sort(selection.begin(), selection.end());
    // unique() drops only neighbours that are equal, so the sort has to come first.
    selection.erase(std::unique(selection.begin(), selection.end()), selection.end());
    return selection;
}

// Keeps the order of topics, so a sorted feed list gives a sorted selection. The stamp's topic
// stays even if left_out names it.
Selection all_but(const std::vector<std::string>& topics,
                  std::initializer_list<std::string_view> left_out) {
    Selection selection;
    for (const std::string& topic : topics) {
        if (topic == stamp_topic ||
            std::find(left_out.begin(), left_out.end(), topic) == left_out.end()) {
            selection.push_back(topic);
        }
    }
    // The feed's list may lack the stamp's topic. It is then added at the end, which breaks the
    // order until the sort.
    if (!has(selection, stamp_topic)) {
        selection.emplace_back(stamp_topic);
        std::sort(selection.begin(), selection.end());
    }
    return selection;
}

// A full list or a repeated selection makes this do nothing, so callers can offer selections
// without checking first.
void add_new(std::vector<Selection>& chosen, Selection selection, std::size_t count) {
    if (chosen.size() < count &&
        std::find(chosen.begin(), chosen.end(), selection) == chosen.end()) {
        chosen.push_back(std::move(selection));
    }
}

}  // namespace

std::vector<Selection> choose_selections(const std::vector<std::string>& topics,
                                         std::size_t count) {
    std::vector<std::string> others;
    for (const std::string& topic : topics) {
        if (topic != stamp_topic) {
            others.push_back(topic);
        }
    }
    // Each selection is the stamp's topic and a subset of the others (of the
    // first 62 of them, past which a count never reaches).
    const std::size_t bits = std::min<std::size_t>(others.size(), 62);
    // The cap of 62 keeps the shift within 64 bits. Two other topics give 1 << 2 = 4 selections.
    const std::uint64_t possible = std::uint64_t{1} << bits;
    if (count > possible) {
        throw std::runtime_error("the feed's " + std::to_string(topics.size()) +
                                 " topics make only " + std::to_string(possible) +
                                 " distinct selections, not " + std::to_string(count));
    }
    std::vector<Selection> chosen;
    add_new(chosen, all_but(topics, {"carDataZ", "positionZ"}), count);
    add_new(chosen,
            of(topics, {"driverList", "heartbeat", "lapCount", "raceControlMessages", "sessionInfo",
                        "timingAppData", "timingData", "trackStatus", "weatherData"}),
            count);
    add_new(chosen, of(topics, {"driverList", "timingAppData", "timingData"}), count);
    add_new(chosen, of(topics, {"lapCount", "raceControlMessages", "sessionStatus", "trackStatus"}),
            count);
    add_new(chosen, of(topics, {"carDataZ", "positionZ"}), count);
    add_new(chosen, of(topics, {"heartbeat", "sessionData", "sessionInfo", "weatherData"}), count);
    add_new(chosen, of(topics, {"championshipPrediction", "timingStats", "topThree"}), count);
    add_new(chosen, of(topics, {"pitLaneTimeCollection", "rcmSeries", "teamRadio"}), count);
    // Then every subset in a scrambled order: i * m + c modulo 2^bits, with m
    // odd, visits each mask once, so the loop ends.
    const std::uint64_t mask = possible - 1;
    // Masks that spell out a selection already chosen above are dropped by add_new(), so the loop
    // may take more steps than there are places left.
    for (std::uint64_t i = 0; chosen.size() < count && i < possible; ++i) {
        // With three bits the multiplier and the addend both count as 5 modulo 8, so i = 0 to 7
        // gives 5, 2, 7, 4, 1, 6, 3, 0. Overflow of the 64-bit product does no harm, as 2^bits
        // divides 2^64.
        const std::uint64_t subset = (i * 0x9e3779b97f4a7c15ULL + 0x5851f42d4c957f2dULL) & mask;
        Selection selection{std::string(stamp_topic)};
        for (std::size_t bit = 0; bit < bits; ++bit) {
            // Bit k stands for others[k]: subset 5 picks the first and the third.
            if ((subset >> bit) & 1U) {
                selection.push_back(others[bit]);
            }
        }
        // The stamp's topic was put in first, whatever its place in byte order.
        std::sort(selection.begin(), selection.end());
        add_new(chosen, std::move(selection), count);
    }
    return chosen;
}

std::string topics_query(const Selection& selection) {
    std::string query;
    for (const std::string& topic : selection) {
        query += (query.empty() ? "" : ",") + topic;
    }
    return query;
}

std::string describe(const Selection& selection, const std::vector<std::string>& topics) {
    Selection left_out;
    for (const std::string& topic : topics) {
        if (!has(selection, topic)) {
            left_out.push_back(topic);
        }
    }
    if (left_out.empty()) {
        return "every topic";
    }
    if (left_out.size() < selection.size()) {
        return "all but " + topics_query(left_out);
    }
    return topics_query(selection);
}

}  // namespace fanout
