/*
 * Runs one blocking negotiation on a worker thread and signals its end through an eventfd. The
 * constructor makes the multi handle before the thread starts; the thread stores its result under
 * the mutex and then writes to the descriptor, after which the owner collects it. Destruction
 * requests a stop before joining, so that the join need not wait for the transfer to run its full
 * course.
 */
#include "negotiation_thread.hpp"

#include <unistd.h>

#include <cstdint>

#include "negotiate_transfer.hpp"

namespace client::detail {

NegotiationThread::NegotiationThread(UpstreamSettings settings, int done_fd) {
    prepare_libcurl();
    multi_.reset(curl_multi_init());
    thread_ =
        std::thread([this, settings = std::move(settings), done_fd] { run(settings, done_fd); });
}

NegotiationThread::~NegotiationThread() {
    stop();
    thread_.join();
}

void NegotiationThread::stop() noexcept {
    stop_.store(true, std::memory_order_release);
    // Null when curl_multi_init failed; run then reports an error without any transfer to wake.
    if (multi_) {
        curl_multi_wakeup(multi_.get());
    }
}

std::optional<Result<Negotiation>> NegotiationThread::take_result() {
    std::lock_guard lock(mutex_);
    return std::exchange(result_, std::nullopt);
}

void NegotiationThread::run(const UpstreamSettings& settings, int done_fd) noexcept {
    std::optional<Result<Negotiation>> result;
    try {
        if (multi_) {
            result.emplace(negotiate_blocking(settings, multi_.get(), stop_));
        } else {
            result.emplace(result::fail(Error(Error::Kind::http, "cannot create an HTTP client")));
        }
    } catch (...) {
        result.emplace(result::fail(Error(Error::Kind::http, "out of memory while negotiating")));
    }
    {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
    }
    // An eventfd takes an 8-byte count. Written after result_ is set, so whoever it wakes finds
    // the result there.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(done_fd, &one, sizeof one);
}

}  // namespace client::detail
