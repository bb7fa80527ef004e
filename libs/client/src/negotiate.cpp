// The negotiate request: one GET on a fresh libcurl handle
// (negotiate_transfer.hpp), run on a thread of its own so that the runtime's
// workers never block on it.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/client.hpp"
#include "negotiate_transfer.hpp"

namespace client {
namespace {

struct MultiDeleter {
    void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};

// One negotiation on a multi handle of its own, never stopped early.
Result<Negotiation> negotiate_once(const UpstreamSettings& settings) {
    detail::prepare_libcurl();
    const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) {
        return result::fail(Error(Error::Kind::http, "cannot create an HTTP client"));
    }
    const std::atomic<bool> never{false};
    return detail::negotiate_blocking(settings, multi.get(), never);
}

// Where the negotiation thread leaves its result.
struct Handoff {
    std::mutex mutex;
    std::optional<Result<Negotiation>> result;
};

}  // namespace

boost::asio::awaitable<Result<Negotiation>> negotiate(UpstreamSettings settings) {
    // The exchange runs on a thread of its own. It reports back through an
    // eventfd and never touches an executor: copies of strand executors made
    // and released on a foreign thread are what sanitizers cannot follow.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        co_return result::fail(Error(Error::Kind::http, "cannot create an event descriptor"));
    }
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::posix::stream_descriptor done(executor, fd);
    const int thread_fd = ::dup(fd);  // the thread's own, closed by the thread
    if (thread_fd < 0) {
        co_return result::fail(Error(Error::Kind::http, "cannot create an event descriptor"));
    }
    auto handoff = std::make_shared<Handoff>();
    std::thread([handoff, settings = std::move(settings), thread_fd] {
        Result<Negotiation> result = negotiate_once(settings);
        // The TLS library's per-thread state goes now, not in the thread's
        // exit handlers: a process that ends right after the handoff would
        // otherwise lose it half freed.
        OPENSSL_thread_stop();
        {
            std::lock_guard lock(handoff->mutex);
            handoff->result.emplace(std::move(result));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(thread_fd, &one, sizeof one);
        ::close(thread_fd);
    }).detach();

    co_await done.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                             boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(handoff->mutex);
    if (!handoff->result) {
        co_return result::fail(Error(Error::Kind::http, "negotiation cancelled"));
    }
    co_return std::move(*handoff->result);
}

}  // namespace client
