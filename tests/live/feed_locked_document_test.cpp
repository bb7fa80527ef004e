/*
 * Checks a document behind a lock that breaks when a holder fails. Locking gives an optional
 * guard: while it lives its holder may read and write the document, and once the lock is broken
 * the optional comes back empty. The tests share one document through several handles and threads,
 * and tell an exception that ends a hold from those that merely happen near one. Guards are kept
 * in narrow scopes, so that one hold ends before the next begins.
 */
#include "feed/locked_document.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace live::feed {
namespace {

// A handle on a document, as the live state and the tests share one.
using State = std::shared_ptr<LockedDocument>;
State make_state() {
    return std::make_shared<LockedDocument>(data::Value(data::Object{}));
}

TEST(LockedDocumentTest, StartsAsAnEmptyObjectAndKeepsWhatAHolderWrote) {
    State state = make_state();
    {
        // The inner block ends this hold before the same thread locks again through the other
        // handle.
        auto guard = state->lock();
        ASSERT_TRUE(guard);
        EXPECT_EQ(guard->document(), data::Value(data::Object{}));
        guard->document() = data::Object{{"driverList", 1}};
    }
    State other = state;  // a second handle on the same document
    auto guard = other->lock();
    ASSERT_TRUE(guard);
    // The first star unwraps the optional, the second reaches the document through the guard.
    EXPECT_EQ(**guard, data::Value(data::Object{{"driverList", 1}}));
}

// Runs the destructor body while an exception unwinds the caller.
struct LocksWhileUnwinding {
    State state;
    ~LocksWhileUnwinding() {
        // An exception is already in flight when this lock is taken, and the same one when it is
        // released. Asking just whether one is in flight would wrongly break the lock; it matters
        // whether a new one began during the hold.
        if (auto guard = state->lock()) {
            guard->document() = "written during unwinding";
        }
    }
};

struct HolderCase {
    std::string name;
    std::function<void(const State&)> hold;
    bool broken;
};

TEST(LockedDocumentTest, OnlyAFailingHolderBreaksTheLock) {
    const std::vector<HolderCase> cases = {
        {"exception escapes while holding",
         [](const State& s) {
             try {
                 // The guard lives inside the try block, so unwinding destroys it before the
                 // handler runs, with the document half written.
                 auto guard = s->lock();
                 guard->document() = "half";
                 throw std::runtime_error("merge failed");
             } catch (const std::runtime_error&) {
             }
         },
         true},
        {"test hook", [](const State& s) { s->break_lock(); }, true},
        {"exception caught inside the holding scope",
         [](const State& s) {
             // Declared outside the try block, this guard is released after the exception has been
             // handled, so the hold ends normally.
             auto guard = s->lock();
             try {
                 throw std::runtime_error("handled");
             } catch (const std::runtime_error&) {
             }
         },
         false},
        {"lock taken and released inside a destructor during unwinding",
         [](const State& s) {
             try {
                 // Built before the throw, so its destructor runs during the unwinding. It shares
                 // the document of the case and takes the lock there for the first time.
                 LocksWhileUnwinding locker{s};
                 throw std::runtime_error("unrelated");
             } catch (const std::runtime_error&) {
             }
         },
         false},
        {"guard moved and released normally",
         [](const State& s) {
             std::optional<LockedDocument::Guard> outer;
             {
                 auto guard = s->lock();
                 // The moved-from guard dies at the inner brace. That must neither release nor
                 // break the lock, because outer still holds it and writes afterwards.
                 outer.emplace(std::move(*guard));
             }
             outer->document() = "moved";
         },
         false},
    };
    for (const HolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        State state = make_state();
        c.hold(state);
        // The temporary guard is gone at the end of this statement; kept longer, it would block
        // the thread below.
        EXPECT_EQ(!state->lock(), c.broken);
        // Every later taker, on any thread, sees the same.
        std::atomic<int> failures = 0;
        std::thread other([&] {
            for (int i = 0; i < 3; ++i) {
                // Adds one for a refused lock, so three tries give 3 when broken and 0 otherwise.
                failures += state->lock() ? 0 : 1;
            }
        });
        other.join();
        EXPECT_EQ(failures.load(), c.broken ? 3 : 0);
    }
}

TEST(LockedDocumentTest, ReadersNeverSeeAHalfAppliedWrite) {
    constexpr int writes = 2000;
    State state = make_state();
    std::atomic<int> torn = 0;
    std::thread writer([state] {
        for (int i = 1; i <= writes; ++i) {
            // Held to the end of the loop body, so both keys change under one hold. Locking for
            // each write would let a reader see a at 5 while b is still 4.
            auto guard = state->lock();
            data::Object& doc = guard->document().as_object();
            doc["a"] = i;
            doc["b"] = i;
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([state, &torn] {
            for (int i = 0; i < writes; ++i) {
                data::Value copy;
                // The guard ends with the if, so the comparison below works on a private copy
                // without holding up the writer.
                if (auto guard = state->lock()) {
                    copy = guard->document();
                }
                const data::Object& doc = copy.as_object();
                const data::Value* a = doc.find("a");
                const data::Value* b = doc.find("b");
                if ((a == nullptr) != (b == nullptr) || (a != nullptr && *a != *b)) {
                    ++torn;
                }
            }
        });
    }
    writer.join();
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0);
    // With the threads joined, the lock must still be whole and the document must hold the last
    // number written, 2000.
    auto guard = state->lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(*guard->document().as_object().find("a"), data::Value(writes));
}

}  // namespace
}  // namespace live::feed
