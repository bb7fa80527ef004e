/*
 * Turns a copied state into event text on first use, and that text into its compressed forms, each
 * step completed once and shared by later callers.
 */
#include "feed/initial_event.hpp"

#include "feed/sse_text.hpp"

namespace live::feed {

const http::Chunk& InitialEvent::text() {
    std::call_once(serialised_, [this] {
        text_ = std::make_shared<const std::string>(event_text("initial", document_, id_));
        // The text now stands in for the document, which is not read again.
        document_ = data::Value();
    });
    return text_;
}

const compression::RenderedEventPtr& InitialEvent::rendered() {
    const http::Chunk& serialised = text();
    std::call_once(compressed_, [this, &serialised] {
        rendered_ = std::make_shared<const compression::RenderedEvent>(
            compression::standalone_event(serialised));
    });
    return rendered_;
}

}  // namespace live::feed
