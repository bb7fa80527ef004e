/*
 * Turns event text into chunks that many responses can share: pieces of one continuing deflate
 * stream for published events, self-contained gzip forms for events outside it. The renderer
 * carries its compressor and counters from call to call, so the order of render calls fixes the
 * order of the pieces.
 */
#include "compression/rendered_event.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "feed/sse_text.hpp"

namespace live::compression {

namespace {

http::Chunk make_chunk(std::string bytes) {
    return std::make_shared<const std::string>(std::move(bytes));
}

void set_checks(RenderedEvent& event, std::string_view text) {
    event.crc = crc_of(text);
    event.crc_length_op = crc_length_op(text.size());
}

}  // namespace

// Zero is raised to 1 because the interval is used as a modulus; at 1, every event is a keyframe.
EventRenderer::EventRenderer(std::uint64_t keyframe_every)
    : keyframe_every_(keyframe_every == 0 ? 1 : keyframe_every) {}

RenderedEventPtr EventRenderer::render(std::string text) {
    auto event = std::make_shared<RenderedEvent>(plain_event(std::move(text)));
    event->sequence = ++sequence_;
    // With an interval of 3 the counter runs 0, 1, 2, 0, so without a restart sequences 1, 4 and 7
    // are keyframes.
    event->keyframe = since_keyframe_ == 0;
    since_keyframe_ = (since_keyframe_ + 1) % keyframe_every_;
    if (event->keyframe) {
        shared_.reset();
    } else {
        std::string standalone;
        standalone_.reset();
        standalone_.compress(*event->text, standalone);
        event->standalone = make_chunk(std::move(standalone));
    }
    std::string piece;
    shared_.compress(*event->text, piece);
    event->shared = make_chunk(std::move(piece));
    return event;
}

RenderedEvent plain_event(std::string text) {
    RenderedEvent event;
    // The checks must be computed before the text is moved into its chunk.
    set_checks(event, text);
    event.text = make_chunk(std::move(text));
    return event;
}

RenderedEvent standalone_event(http::Chunk text) {
    RenderedEvent event;
    set_checks(event, *text);
    Deflater deflater;
    std::string opening(gzip_header);
    // compress appends after the header, so one run yields both forms; standalone is the same
    // bytes with the header cut off.
    deflater.compress(*text, opening);
    event.standalone = make_chunk(opening.substr(gzip_header.size()));
    event.opening = make_chunk(std::move(opening));
    event.text = std::move(text);
    return event;
}

RenderedEventPtr retry_event(unsigned milliseconds) {
    static std::mutex mutex;
    static std::unordered_map<unsigned, RenderedEventPtr> rendered;
    // Held while rendering too, so two callers with the same value cannot both fill the entry.
    std::lock_guard lock(mutex);
    RenderedEventPtr& event = rendered[milliseconds];
    if (!event) {
        event = std::make_shared<const RenderedEvent>(
            standalone_event(make_chunk(feed::retry_text(milliseconds))));
    }
    return event;
}

const RenderedEventPtr& keep_alive_event() {
    static const RenderedEventPtr event = std::make_shared<const RenderedEvent>(
        standalone_event(make_chunk(std::string(feed::keep_alive_text))));
    return event;
}

}  // namespace live::compression
