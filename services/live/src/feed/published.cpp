/*
 * Finds the event that one topic set gets from a message, and makes it when the publish did not.
 * Sets rendered at the publish are found in sets_ without a lock, since that list is complete
 * before streams read the item. Any other set goes through later_ under later_mutex_: the first
 * caller cuts its event out of the whole feed's text, and later callers reuse it.
 */
#include "feed/published.hpp"

#include <algorithm>
#include <string_view>

#include "data/json.hpp"
#include "feed/sse_text.hpp"

namespace live::feed {

namespace {

std::size_t chunk_bytes(const http::Chunk& chunk) {
    return chunk ? chunk->size() : 0;
}

// A null event, kept for a set whose topics the message lacks, counts as 0, and so does each piece
// that is not there.
std::size_t event_bytes(const compression::RenderedEventPtr& event) {
    if (!event) {
        return 0;
    }
    return chunk_bytes(event->text) + chunk_bytes(event->shared) + chunk_bytes(event->standalone) +
           chunk_bytes(event->opening);
}

const compression::RenderedEventPtr* find(const std::vector<Published::SetEvent>& events,
                                          std::uint64_t set) {
    const auto found = std::find_if(events.begin(), events.end(),
                                    [set](const Published::SetEvent& e) { return e.first == set; });
    return found == events.end() ? nullptr : &found->second;
}

}  // namespace

bool Published::has(std::uint64_t set) const noexcept {
    return find(sets_, set) != nullptr;
}

compression::RenderedEventPtr Published::event_for(const TopicSet& set) const {
    if (const compression::RenderedEventPtr* event = find(sets_, set.id)) {
        return *event;
    }
    // Held across both the search and the rendering, so two streams that need the same new set
    // cannot both render it. A null result is stored too, which spares parsing the text again for
    // a set that gets nothing.
    std::lock_guard lock(later_mutex_);
    if (const compression::RenderedEventPtr* event = find(later_, set.id)) {
        return *event;
    }
    compression::RenderedEventPtr event = select_event(*all_, initial_, id_, set.topics);
    later_.emplace_back(set.id, event);
    return event;
}

std::size_t Published::bytes() const noexcept {
    std::size_t total = event_bytes(all_);
    for (const SetEvent& event : sets_) {
        total += event_bytes(event.second);
    }
    return total;
}

compression::RenderedEventPtr select_event(const compression::RenderedEvent& whole, bool initial,
                                           const std::string& id, const TopicList& topics) {
    // The data line of the whole feed's event holds every topic.
    const std::string_view text = *whole.text;
    const std::size_t data_at = text.find("data: ");
    if (data_at == std::string_view::npos) {
        return nullptr;
    }
    // Skips the 6 characters of "data: " and leaves out the two newlines that end the event. In
    // "event: update\ndata: {}\n\n", 24 bytes long, data_at is 14, and 24 - 14 - 6 - 2 leaves the
    // 2 bytes of "{}".
    const std::string_view json = text.substr(data_at + 6, text.size() - data_at - 6 - 2);
    auto document = data::read_json(json);
    if (!document) {
        return nullptr;
    }
    data::Value selected = select_members(*document, topics);
    // An initial event is kept even when it selects nothing, because it replaces the state a
    // reader holds; an empty update would tell the reader nothing.
    if (!initial && selected.as_object().empty()) {
        return nullptr;
    }
    return std::make_shared<const compression::RenderedEvent>(
        compression::standalone_event(std::make_shared<const std::string>(
            event_text(initial ? "initial" : "update", selected, id))));
}

}  // namespace live::feed
