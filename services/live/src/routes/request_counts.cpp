/*
 * Wraps a handler so that its outcome is counted once it is known: a response under its own
 * status, an exception as 500 unless it is a cancellation. Exceptions are rethrown either way, so
 * the caller sees what it would see without the wrapper.
 */
#include "routes/request_counts.hpp"

#include <exception>
#include <memory>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace live::routes {

namespace asio = boost::asio;

namespace {

// Rethrows to learn the type; an exception that is not a system_error with operation_aborted
// counts as a failure.
bool is_cancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

asio::awaitable<http::Response> counted(std::shared_ptr<const http::Handler> inner,
                                        const metrics::Metrics* metrics, RouteOf route_of,
                                        http::Request request) {
    // Worked out first, because the request is moved into the inner handler below.
    const metrics::Route route = route_of(request);
    std::exception_ptr failure;
    try {
        http::Response response = co_await (*inner)(std::move(request));
        metrics->http_requests(route, response.status).Increment();
        co_return response;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!is_cancellation(failure)) {
        metrics->http_requests(route, 500).Increment();
    }
    std::rethrow_exception(failure);
}

}  // namespace

http::Handler count_requests(http::Handler inner, const metrics::Metrics* metrics,
                             RouteOf route_of) {
    if (metrics == nullptr) {
        return inner;
    }
    // Shared so that a request in progress keeps the inner handler alive. The metrics are held as
    // a plain pointer and must outlive the returned handler.
    auto shared = std::make_shared<const http::Handler>(std::move(inner));
    return [shared, metrics, route_of](http::Request request) {
        return counted(shared, metrics, route_of, std::move(request));
    };
}

}  // namespace live::routes
