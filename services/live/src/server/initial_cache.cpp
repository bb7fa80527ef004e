#include "server/initial_cache.hpp"

#include "server/sse_event.hpp"

namespace live::server {

http::Chunk InitialCache::find(std::uint64_t version) {
    std::lock_guard lock(mutex_);
    return version_ == version ? text_ : nullptr;
}

void InitialCache::store(std::uint64_t version, http::Chunk text) {
    std::lock_guard lock(mutex_);
    if (!version_ || *version_ < version) {
        version_ = version;
        text_ = std::move(text);
    }
}

std::optional<InitialSnapshot> InitialSnapshot::take(client::LockedDocument& state,
                                                     InitialCache& cache) {
    InitialSnapshot snapshot;
    auto guard = state.lock();
    if (!guard) {
        return std::nullopt;
    }
    snapshot.version_ = guard->version();
    snapshot.text_ = cache.find(snapshot.version_);
    if (!snapshot.text_) {
        snapshot.document_ = guard->document();
    }
    return snapshot;
}

http::Chunk InitialSnapshot::event(InitialCache& cache) {
    if (!text_) {
        text_ = std::make_shared<const std::string>(event_text("initial", *document_));
        document_.reset();
        cache.store(version_, text_);
    }
    return text_;
}

}  // namespace live::server
