/*
 * Keeps the entry of the state version last asked for, so that clients joining on it share one
 * copy, one text and one compressed form. The document is copied under the state's lock, while
 * serialising and compressing wait for the first caller.
 */
#include "server/initial_cache.hpp"

#include "deflate.hpp"
#include "server/sse_event.hpp"

namespace live::server {

const http::Chunk& InitialEntry::event() {
    std::call_once(serialised_, [this] {
        text_ = std::make_shared<const std::string>(event_text("initial", document_));
        // The text replaces the document from here on, so the copy can be dropped.
        document_ = data::Value();
    });
    return text_;
}

compression::PrecompressedChunk InitialEntry::precompressed() {
    const http::Chunk& text = event();
    std::call_once(compressed_, [this, &text] {
        compression::Deflater deflater;
        std::string opening(compression::gzip_header);
        deflater.compress(*text, opening);
        precompressed_.text = text;
        precompressed_.crc = compression::crc_of(*text);
        // The same deflate bytes without the gzip header, cut out before opening is moved away.
        precompressed_.standalone =
            std::make_shared<const std::string>(opening.substr(compression::gzip_header.size()));
        precompressed_.opening = std::make_shared<const std::string>(std::move(opening));
    });
    return precompressed_;
}

std::shared_ptr<InitialEntry> InitialCache::take(client::LockedDocument& state) {
    auto guard = state.lock();
    if (!guard) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    if (!latest_ || latest_->version() != guard->version()) {
        latest_ =
            std::make_shared<InitialEntry>(guard->version(), guard->applied(), guard->document());
    }
    return latest_;
}

}  // namespace live::server
