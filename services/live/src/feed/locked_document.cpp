#include "feed/locked_document.hpp"

#include <exception>
#include <utility>

namespace live::feed {

LockedDocument::Guard::Guard(LockedDocument& owner) noexcept
    : owner_(&owner), exceptions_at_lock_(std::uncaught_exceptions()) {}

LockedDocument::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      exceptions_at_lock_(other.exceptions_at_lock_) {}

LockedDocument::Guard::~Guard() {
    if (owner_ == nullptr) {
        return;
    }
    // More exceptions in flight than when the lock was taken: this scope is
    // being left by an exception, so the document may be half changed. A
    // guard taken inside a destructor during unwinding compares equal and
    // releases normally.
    if (std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->broken_ = true;
    }
    owner_->mutex_.unlock();
}

LockedDocument::LockedDocument(data::Value initial) : document_(std::move(initial)) {}

std::optional<LockedDocument::Guard> LockedDocument::lock() {
    std::unique_lock lock(mutex_);
    if (broken_) {
        return std::nullopt;
    }
    lock.release();
    return Guard(*this);
}

void LockedDocument::break_lock() {
    std::lock_guard lock(mutex_);
    broken_ = true;
}

}  // namespace live::feed
