/*
 * Adapts a source of rendered events to the body of an uncompressed response, handing on the text
 * of each event. The waiting path (next) and the non-waiting one (poll) both go through text_of,
 * so the bytes are tallied alike on either.
 */
#include "compression/event_body.hpp"

#include "compression/compress_sse.hpp"

namespace live::compression {

namespace asio = boost::asio;

EventBody::EventBody(std::unique_ptr<EventSource> source, const metrics::Metrics* metrics)
    : source_(std::move(source)),
      metrics_(metrics),
      sent_(metrics != nullptr ? metrics->event_text_bytes(metrics::Encoding::identity) : nullptr,
            metrics != nullptr ? metrics->event_written_bytes(metrics::Encoding::identity)
                               : nullptr) {}

asio::awaitable<http::Next<http::Chunk>> EventBody::next() {
    co_return text_of(co_await source_->next());
}

std::shared_ptr<http::LoopFanout> EventBody::fanout() const {
    return source_->fanout();
}

std::optional<http::Next<http::Chunk>> EventBody::poll() {
    std::optional<http::Next<StreamEvent>> next = source_->poll();
    if (!next) {
        return std::nullopt;
    }
    return text_of(std::move(*next));
}

// Moves the source out, leaving source_ null: next, poll and fanout dereference it, so none of
// them may be called on this body afterwards.
std::unique_ptr<http::BodyStream> EventBody::take_gzip() {
    return std::make_unique<CompressedStream>(std::move(source_), metrics_);
}

http::Next<http::Chunk> EventBody::text_of(http::Next<StreamEvent> next) {
    if (auto* event = std::get_if<StreamEvent>(&next)) {
        const http::Chunk& text = event->text();
        // An event with null text is passed on uncounted, as there is no size to read.
        if (text) {
            sent_.add(text->size());
        }
        return text;
    }
    if (std::holds_alternative<http::BodyEnd>(next)) {
        return http::BodyEnd{};
    }
    return http::ClientGone{};
}

}  // namespace live::compression
