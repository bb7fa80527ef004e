// The thread that one negotiation runs on (libcurl blocks), owned by whoever
// awaits the negotiation: asked to stop and joined when the owner lets go of
// it, however that happens (the result taken, a cancellation, the owner's
// frame destroyed unresumed), so that no thread outlives its negotiation.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <curl/curl.h>

#include "client/client.hpp"

namespace client::detail {

class NegotiationThread {
  public:
    // Starts the negotiation on a thread of its own, which writes to the
    // eventfd done_fd once the result is there; done_fd must stay open while
    // this lives. Throws std::system_error when no thread can be started.
    NegotiationThread(UpstreamSettings settings, int done_fd);
    // Stops the negotiation and joins the thread.
    ~NegotiationThread();
    NegotiationThread(const NegotiationThread&) = delete;
    NegotiationThread& operator=(const NegotiationThread&) = delete;

    // Ends the negotiation early, waking it wherever it waits; safe from any
    // thread and more than once.
    void stop() noexcept;

    // The result, once done_fd was written; nothing before.
    [[nodiscard]] std::optional<Result<Negotiation>> take_result();

  private:
    struct MultiDeleter {
        void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
    };

    void run(const UpstreamSettings& settings, int done_fd) noexcept;

    // Made here, before the thread, so that stop() can always wake it.
    std::unique_ptr<CURLM, MultiDeleter> multi_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::optional<Result<Negotiation>> result_;
    std::thread thread_;  // last: it starts once everything above exists
};

}  // namespace client::detail
