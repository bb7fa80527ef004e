// Memory given back to the system after a crowd of clients has left.
//
// A crowd's connections (their coroutine frames, buffers, parser and stream
// state) leave free memory behind in each worker loop's arena when they
// close. The allocator keeps it for the loop's next allocations, and gives
// it back late or never: jemalloc (the executable's allocator) after a
// decay, glibc's malloc (the tests', or a build without jemalloc) only for
// whole free pages, on malloc_trim. So once the open connections have
// fallen to half a high-water mark and stopped falling, a timer on one loop
// asks the allocator to give back what is free at once: jemalloc purges
// every arena, glibc's malloc_trim(0) hands back every whole free page of
// every arena. Both walk the arenas under their locks and the next crowd
// faults the pages in again, so it runs rarely and off the hot path.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace live {

// With jemalloc: starts its background thread, which gives back the pages
// that freed memory leaves after their decay, also in arenas that see no
// more allocations (a loop whose crowd has gone). Started once the worker
// threads exist, so that a start that cannot create threads fails on its
// own terms. False without jemalloc, or when the thread could not start.
bool start_allocator_background_thread() noexcept;

// When to give memory back, from the open connections seen at each look.
class TrimPolicy {
  public:
    // A fall of fewer than `least_fall` connections is not worth a trim.
    explicit TrimPolicy(std::size_t least_fall) : least_fall_(least_fall) {}

    // The open connections now; true when memory should be given back now:
    // since the last trim (or the start) the count has fallen from its
    // highest by `least_fall` or more and to half of it or less, and it has
    // stopped falling (since the previous look it fell by less than an
    // eighth of `least_fall`: a crowd still leaving is left to finish).
    [[nodiscard]] bool look(std::size_t connections) noexcept;

  private:
    std::size_t least_fall_;
    std::size_t highest_ = 0;
    std::size_t previous_ = 0;
};

struct MemoryTrimOptions {
    // How often the open connections are looked at.
    std::chrono::steady_clock::duration interval = std::chrono::seconds(5);
    std::size_t least_fall = 256;
    // Gives the memory back; unset: give_back_free_memory(). Tests count the
    // calls.
    std::function<void()> trim;
};

// Asks the allocator in use to return its free memory to the system now.
void give_back_free_memory() noexcept;

// Looks at connections() every interval, and trims when the policy says so;
// logs each trim at DEBUG with the resident memory before and after. Runs
// until cancelled.
boost::asio::awaitable<void> trim_memory_after_crowds(std::function<std::size_t()> connections,
                                                      MemoryTrimOptions options);

}  // namespace live
