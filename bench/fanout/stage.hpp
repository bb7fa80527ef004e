// What every measured run stands on: a server under test with an upstream of
// its own, started and subscribed, and the bounded waits that drive a client
// pool while the run looks at the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_pool.hpp"
#include "feed.hpp"
#include "nchan.hpp"
#include "options.hpp"
#include "process.hpp"
#include "upstream.hpp"

namespace fanout {

using Clock = std::chrono::steady_clock;

// The value at `fraction` (0.5: the median) of values, reordered; 0 for none.
template <class T>
double percentile(std::vector<T>& values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at),
                     values.end());
    return static_cast<double>(values[at]);
}

// Polls the clients (or sleeps) until done() or the limit; false on the limit.
bool wait_until(const std::function<bool()>& done, Clock::duration limit,
                ClientPool* pool = nullptr);

// Polls the clients for `duration`.
void keep_polling(ClientPool& pool, Clock::duration duration);

// Opens a connection per plan, at most `batch` of them connecting at once,
// until every one has its first event or failed (or the server is gone);
// false when that took past 30 s and 40 ms a client.
bool connect_all(ClientPool& pool, const std::vector<ClientPlan>& plans, std::size_t batch,
                 Child& child);

// A server under test with its own upstream, started and subscribed. The
// server is "live", "live-metrics" (METRICS_ADDRESS set), "live-b" (the
// executable of --live-b), "floor" or "nchan"; `environment` adds to or
// overrides the relay's variables.
struct Stage {
    Stage(const Options& options, const Feed& feed, const std::string& server,
          const std::string& name, const std::map<std::string, std::string>& environment = {});

    // What went wrong with the server: it exited, it subscribed more often
    // than `subscriptions` times, more ERROR lines in its log than
    // `error_lines` (those a run causes on purpose).
    std::string problems(std::size_t subscriptions = 1, std::size_t error_lines = 0);

    Upstream upstream;
    std::uint16_t port;
    std::string log;
    std::string error_log;  // nginx's own
    std::unique_ptr<Child> child;
    // Declared after the child: it stops before nginx does.
    std::unique_ptr<NchanPublisher> publisher;
    bool ready = false;
    std::string note;

  private:
    void start_nchan(const Options& options, const std::string& name);
};

// Appends `more` to `text` after a "; " when both have something.
void add_note(std::string& text, const std::string& more);

}  // namespace fanout
