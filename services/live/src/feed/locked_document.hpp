// A JSON document behind one blocking lock.
//
// The lock is held briefly (one message applied, or one copy taken) and never
// across a wait. A holder that fails, that is an exception escaping the scope
// of its guard, may leave the document half changed: the lock is then marked
// broken, and from then on every attempt to take it fails, for every party.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "data/value.hpp"

namespace live::feed {

class LockedDocument {
  public:
    // Holds the lock and gives access to the document. Released on
    // destruction; released during unwinding, it marks the lock broken.
    class Guard {
      public:
        Guard(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard();

        [[nodiscard]] data::Value& document() const noexcept { return owner_->document_; }
        data::Value& operator*() const noexcept { return document(); }
        data::Value* operator->() const noexcept { return &document(); }

        // Counts the document's versions: a holder that changed the document
        // says so, and readers can tell whether what they derived from an
        // earlier copy still holds.
        void mark_changed() const noexcept { ++owner_->version_; }
        [[nodiscard]] std::uint64_t version() const noexcept { return owner_->version_; }

      private:
        friend class LockedDocument;
        explicit Guard(LockedDocument& owner) noexcept;

        LockedDocument* owner_;
        int exceptions_at_lock_;
    };

    explicit LockedDocument(data::Value initial);
    LockedDocument(const LockedDocument&) = delete;
    LockedDocument& operator=(const LockedDocument&) = delete;

    // Waits for the lock; nothing when the lock is broken.
    [[nodiscard]] std::optional<Guard> lock();

    // Breaks the lock for good, as a failing holder does. For tests of the
    // paths that meet a broken lock.
    void break_lock();

  private:
    std::mutex mutex_;
    bool broken_ = false;        // guarded by mutex_
    std::uint64_t version_ = 0;  // guarded by mutex_
    data::Value document_;
};

}  // namespace live::feed
