/*
 * Turns a message into event texts and passes each through the renderer of its readers: whole_ for
 * the full feed, one entry of sets_ for each topic set. Both paths choose the content in the same
 * order: the patch, then an Initial's state, then the batched updates. The renderers carry a
 * deflate stream from event to event, so messages must come through in the order they are
 * published. forget() drops the renderers of unused sets, and restart() resets those that remain.
 */
#include "feed/publisher.hpp"

#include <algorithm>
#include <chrono>

#include "feed/sse_text.hpp"
#include "feed/topics.hpp"

namespace live::feed {

Publisher::Publisher(Options options) : options_(options), whole_(options_.keyframe_every) {}

std::shared_ptr<Published> Publisher::render(const client::Message& message, std::uint64_t sequence,
                                             const std::string& id,
                                             const std::optional<data::Value>& patch,
                                             const std::vector<TopicSetPtr>& sets) {
    const auto* initial = std::get_if<client::message::Initial>(&message);
    std::string text;
    // Tested before the message's own type: a patch stands in for an Initial, so the event must be
    // named "update" although the message is not one.
    if (patch) {
        text = event_text("update", *patch, id);
    } else if (initial != nullptr) {
        text = event_text("initial", initial->state, id);
    } else {
        text =
            event_text("update", batched_updates(std::get<client::message::Updates>(message)), id);
    }
    // With a patch the item does not count as initial. Published::event_for can then give null to
    // a late set that the patch does not touch, just as render_selected does for the sets in use.
    auto item = std::make_shared<Published>(sequence, std::chrono::steady_clock::now(),
                                            whole_.render(std::move(text)),
                                            initial != nullptr && !patch, id);
    for (const TopicSetPtr& set : sets) {
        item->add(set->id, render_selected(message, patch, *set, id));
    }
    return item;
}

void Publisher::render_for(Published& item, const client::Message& message,
                           const std::optional<data::Value>& patch, const TopicSet& set) {
    item.add(set.id, render_selected(message, patch, set, item.id()));
}

compression::RenderedEventPtr Publisher::render_selected(const client::Message& message,
                                                         const std::optional<data::Value>& patch,
                                                         const TopicSet& set,
                                                         const std::string& id) {
    std::string text;
    if (patch) {
        data::Value selected = select_members(*patch, set.topics);
        // Returns before the renderer is reached, so the set's deflate stream never takes in an
        // event that its readers will not get.
        if (selected.as_object().empty()) {
            return nullptr;
        }
        text = event_text("update", selected, id);
    } else if (const auto* initial = std::get_if<client::message::Initial>(&message)) {
        // No check for an empty selection here: a new state goes out even as {}, since it replaces
        // what the readers had.
        text = event_text("initial", select_members(initial->state, set.topics), id);
    } else {
        std::optional<data::Value> selected =
            select_updates(std::get<client::message::Updates>(message), set.topics);
        if (!selected) {
            return nullptr;
        }
        text = event_text("update", *selected, id);
    }
    // The first event of a set leaves a null entry here, filled just below. A set that forget()
    // dropped starts over the same way, with a new stream.
    auto& renderer = sets_[set.id];
    if (!renderer) {
        renderer = std::make_unique<compression::EventRenderer>(options_.keyframe_every);
    }
    return renderer->render(std::move(text));
}

void Publisher::forget(const std::vector<TopicSetPtr>& in_use) {
    for (auto it = sets_.begin(); it != sets_.end();) {
        const bool used =
            std::any_of(in_use.begin(), in_use.end(),
                        [id = it->first](const TopicSetPtr& s) { return s->id == id; });
        // erase() returns the iterator after the removed entry; advancing the erased one would be
        // undefined.
        it = used ? std::next(it) : sets_.erase(it);
    }
}

void Publisher::restart() noexcept {
    whole_.restart();
    for (auto& [id, renderer] : sets_) {
        renderer->restart();
    }
}

}  // namespace live::feed
