/*
 * Reads a comma-separated selection into a sorted list without repeats, and cuts documents and
 * updates down to the topics in it. The order is more than tidiness: listed() searches by halves,
 * so a TopicList built elsewhere must be sorted as well, or topics would be missed without an
 * error. It also gives equal selections the same topics_key.
 */
#include "feed/topics.hpp"

#include <algorithm>
#include <optional>

#include "data/merge.hpp"
#include "text/quote.hpp"

namespace live::feed {

namespace {

bool is_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool listed(const TopicList& topics, std::string_view topic) {
    return std::binary_search(topics.begin(), topics.end(), topic);
}

}  // namespace

result::Result<TopicList, std::string> parse_topics(std::string_view value) {
    if (value.empty()) {
        return result::fail(std::string("topics: no topic named"));
    }
    TopicList topics;
    std::size_t names = 0;
    for (;;) {
        const std::size_t comma = value.find(',');
        // Without a comma the position is npos, and substr takes all that is left. Both "a,,b" and
        // "a," lead to an empty name, which is refused below.
        const std::string_view name = value.substr(0, comma);
        // Counts names as written, before repeats are dropped: one topic listed 65 times is
        // refused.
        if (++names > max_topics) {
            return result::fail("topics: more than " + std::to_string(max_topics) + " names");
        }
        // The test for an empty name is needed, since all_of is true for an empty range.
        if (name.empty() || name.size() > max_topic_length ||
            !std::all_of(name.begin(), name.end(), is_letter_or_digit)) {
            return result::fail("topics: " + text::quoted(name) +
                                " is not a topic name (1 to 64 ASCII letters and digits)");
        }
        topics.emplace_back(name);
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    // unique() drops only equal neighbours, so the sort has to come first: "b,a,b" becomes a, b, b
    // and then a, b.
    std::sort(topics.begin(), topics.end());
    topics.erase(std::unique(topics.begin(), topics.end()), topics.end());
    return topics;
}

std::string topics_key(const TopicList& topics) {
    std::string key;
    for (const std::string& topic : topics) {
        // Names from parse_topics hold letters and digits alone, so the comma needs no escaping
        // and two different lists cannot give the same key.
        if (!key.empty()) {
            key += ',';
        }
        key += topic;
    }
    return key;
}

data::Value select_members(const data::Value& document, const TopicList& topics) {
    data::Object selected;
    if (const data::Object* object = document.if_object()) {
        for (const data::Member& member : *object) {
            if (listed(topics, member.key)) {
                selected.insert_or_assign(member.key, member.value);
            }
        }
    }
    return data::Value(std::move(selected));
}

std::optional<data::Value> select_updates(const client::message::Updates& updates,
                                          const TopicList& topics) {
    std::optional<data::Value> batched;
    for (const client::message::Update& update : updates.updates) {
        if (!listed(topics, update.topic)) {
            continue;
        }
        // Created at the first listed update, so the caller can tell a message without these
        // topics (nothing) from one that carries an empty document for a listed topic ({"a":{}}).
        if (!batched) {
            batched.emplace(data::Object{});
        }
        data::Object pair;
        pair.insert_or_assign(update.topic, update.document);  // the message stays untouched
        data::merge(*batched, data::Value(std::move(pair)));
    }
    return batched;
}

}  // namespace live::feed
