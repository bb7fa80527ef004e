/*
 * Decides when a drop in open connections is large and steady enough to be worth a trim, then has
 * the allocator return its free memory. A coroutine wakes on a timer and feeds the current count
 * to a policy object, which remembers the peak and the previous reading. The trim runs only when
 * the policy agrees. Which allocator gets asked is settled at run time, by whether the weak
 * mallctl symbol resolved to an address.
 */
#include "memory_trim.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"

// jemalloc's control interface, when jemalloc is the process's allocator
// (linked in, or preloaded); null under glibc's malloc.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value,
                       std::size_t new_size) __attribute__((weak));

namespace live {

namespace asio = boost::asio;

namespace {

// jemalloc's name for every arena at once (MALLCTL_ARENAS_ALL).
constexpr const char* purge_every_arena = "arena.4096.purge";

// Resident bytes of this process (statm's second field); 0 if unreadable.
std::int64_t resident_bytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return 0;
    }
    long long size = 0;
    long long resident = 0;
    // Both numbers are counts of pages, so the result is scaled by the page size. The first is
    // read only to get past it.
    const int read = std::fscanf(statm, "%lld %lld", &size, &resident);
    std::fclose(statm);
    return read == 2 ? resident * ::sysconf(_SC_PAGESIZE) : 0;
}

}  // namespace

bool start_allocator_background_thread() noexcept {
    if (mallctl == nullptr) {
        return false;
    }
    bool on = true;
    return mallctl("background_thread", nullptr, nullptr, &on, sizeof on) == 0;
}

void give_back_free_memory() noexcept {
    if (mallctl != nullptr) {
        mallctl(purge_every_arena, nullptr, nullptr, nullptr, 0);
    } else {
        ::malloc_trim(0);
    }
}

bool TrimPolicy::look(std::size_t connections) noexcept {
    const std::size_t previous = previous_;
    // Stored before any return, so that each look compares with the one directly before it, even
    // after a new peak.
    previous_ = connections;
    if (connections > highest_) {
        highest_ = connections;
        return false;
    }
    // The peak is at least `connections` here, so the subtraction cannot wrap. With a least_fall
    // of 256, a peak of 1000 and 500 open passes both tests; 600 open fails the half test, and a
    // fall from 300 to 100 is too small.
    const bool fell_enough = highest_ - connections >= least_fall_ && connections <= highest_ / 2;
    // With a least_fall of 256 the limit is 32: going from 520 to 500 counts as settled, from 560
    // to 500 does not. Testing for a rise first keeps the unsigned subtraction from wrapping.
    const bool settled = previous < connections || previous - connections < least_fall_ / 8;
    if (!fell_enough || !settled) {
        return false;
    }
    // The peak restarts at the current count, so the next trim needs a new fall: after one at 500,
    // no sooner than 244.
    highest_ = connections;
    return true;
}

asio::awaitable<void> trim_memory_after_crowds(std::function<std::size_t()> connections,
                                               MemoryTrimOptions options) {
    if (!options.trim) {
        options.trim = give_back_free_memory;
    }
    TrimPolicy policy(options.least_fall);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Counted from the end of the previous round, so a slow trim delays the next look and
        // looks never pile up.
        timer.expires_after(options.interval);
        // A cancelled wait throws here, which is what ends the loop.
        co_await timer.async_wait(asio::use_awaitable);
        const std::size_t open = connections();
        if (!policy.look(open)) {
            continue;
        }
        const std::int64_t before = resident_bytes();
        options.trim();
        LIVE_LOG_DEBUG("live", "gave memory back",
                       logging::integer("connections", static_cast<std::int64_t>(open)),
                       logging::integer("resident_before", before),
                       logging::integer("resident_after", resident_bytes()));
    }
}

}  // namespace live
