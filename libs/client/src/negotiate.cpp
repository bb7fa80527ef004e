// The negotiate request: one GET on a fresh libcurl handle
// (negotiate_transfer.hpp), run on a thread of its own so that the runtime's
// workers never block on it. The thread belongs to the awaiting coroutine
// (negotiation_thread.hpp): a cancelled negotiation stops it and joins it at
// once, so that a stop does not wait for a slow upstream.
#include <sys/eventfd.h>

#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/client.hpp"
#include "negotiation_thread.hpp"

namespace client {

boost::asio::awaitable<Result<Negotiation>> negotiate(UpstreamSettings settings) {
    // The thread reports back through an eventfd and never touches an
    // executor: copies of strand executors made and released on a foreign
    // thread are what sanitizers cannot follow.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        co_return result::fail(Error(Error::Kind::http, "cannot create an event descriptor"));
    }
    auto executor = co_await boost::asio::this_coro::executor;
    // Declared before the thread's owner: the descriptor stays open until the
    // thread has been joined.
    boost::asio::posix::stream_descriptor done(executor, fd);
    std::optional<detail::NegotiationThread> thread;
    try {
        thread.emplace(std::move(settings), fd);
    } catch (const std::system_error& e) {
        co_return result::fail(
            Error(Error::Kind::http, std::string("cannot start the negotiation: ") + e.what()));
    }
    co_await done.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                             boost::asio::as_tuple(boost::asio::use_awaitable));
    std::optional<Result<Negotiation>> result = thread->take_result();
    if (!result) {
        co_return result::fail(Error(Error::Kind::http, "negotiation cancelled"));
    }
    co_return std::move(*result);
}

}  // namespace client
