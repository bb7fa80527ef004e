// The holder's side of a fleet: while this instance holds the lease, a term
// runs on a thread of its own: an upstream connection (a fresh supervisor,
// connecting at once) and the relay that appends each of its messages to
// the fleet's stream, each append stating the last sequence it expects and
// carrying an id that makes a retried append land once.
//
// A term ends when it is asked to (the lease is gone, the instance stops),
// when the stream holds a message this instance did not append (another
// holder: `overtaken`), or when no append has succeeded for `give_up_after`
// (`cannot_append`).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "client/supervisor.hpp"
#include "fleet/nats_link.hpp"
#include "metrics/metrics.hpp"

namespace live::fleet {

class HolderRelay {
  public:
    enum class Ending { asked, overtaken, cannot_append };

    struct Options {
        client::supervisor::Options upstream;
        // Names the appends: "<instance>-<term>-<count>".
        std::string instance;
        std::chrono::steady_clock::duration give_up_after = std::chrono::seconds(3);
        const metrics::Metrics* metrics = nullptr;
        // Called on the relay's thread when a term has ended.
        std::function<void(Ending)> on_end;
    };

    explicit HolderRelay(Options options);
    // Ends the term, if one runs, and the thread.
    ~HolderRelay();
    HolderRelay(const HolderRelay&) = delete;
    HolderRelay& operator=(const HolderRelay&) = delete;

    // A term appending through `link`; one at a time: after the previous
    // one has ended (running() false).
    void begin(NatsLink& link);
    // Asks the running term to end; nothing when none runs or it was asked.
    void end();
    [[nodiscard]] bool running() const noexcept { return running_.load(); }
    // Waits for the term to end, at most `limit`.
    void wait_ended(std::chrono::steady_clock::duration limit);

    // The running term's upstream connection is replaced by a fresh one,
    // whose whole state rebuilds every instance's. Safe from any thread.
    void reconnect_upstream();

  private:
    boost::asio::awaitable<void> run_term(NatsLink& link, std::uint64_t term);
    boost::asio::awaitable<Ending> relay(NatsLink& link, client::supervisor::Supervisor& supervisor,
                                         std::uint64_t term);
    void ended(Ending ending);

    Options options_;
    std::atomic<bool> running_{false};
    std::uint64_t term_ = 0;        // the caller's: the last one begun
    std::uint64_t term_ended_ = 0;  // the caller's: the last one asked to end
    std::mutex mutex_;              // guards supervisor_; with ended_ the wait for a term's end
    std::condition_variable ended_;
    client::supervisor::Supervisor* supervisor_ = nullptr;  // the running term's
    // The relay thread's: the term running there (0: none), and the signal
    // that ends it.
    std::uint64_t running_term_ = 0;
    boost::asio::cancellation_signal cancel_;
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace live::fleet
