#include "server/initial_cache.hpp"

#include "server/sse_event.hpp"

namespace live::server {

const http::Chunk& InitialEntry::event() {
    std::call_once(serialised_, [this] {
        text_ = std::make_shared<const std::string>(event_text("initial", document_));
        document_ = data::Value();
    });
    return text_;
}

std::shared_ptr<InitialEntry> InitialCache::take(client::LockedDocument& state) {
    auto guard = state.lock();
    if (!guard) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    if (!latest_ || latest_->version() != guard->version()) {
        latest_ = std::make_shared<InitialEntry>(guard->version(), guard->document());
    }
    return latest_;
}

}  // namespace live::server
