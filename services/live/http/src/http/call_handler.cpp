/*
 * Shields the connection code from whatever a handler throws or returns. Cancellation is told
 * apart from real failures by its error code: it travels on to the caller, while the rest is
 * logged at a limited rate and replaced by a 500.
 */
#include "http/call_handler.hpp"

#include <exception>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "log/rate_limit.hpp"
#include "result/describe.hpp"

namespace live::http {
namespace {

// Rethrows to look at the type, so `error` must not be null; both callers check that first.
bool is_cancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace

void log_unexpected(const std::exception_ptr& error, const char* what) noexcept {
    try {
        if (error && !is_cancellation(error)) {
            LIVE_LOG_LIMITED(logging::Level::error, "live::http", what,
                             logging::text("error", result::describe(error)));
        }
    } catch (...) {
        // Logging must not turn one failed connection into a crash.
    }
}

boost::asio::awaitable<Response> call_handler(const Handler* handler, Request request) {
    std::exception_ptr failure;
    try {
        Response response = co_await (*handler)(std::move(request));
        // A status such as 199 or 1000 falls through to the 500 at the end.
        if (response.status >= 200 && response.status <= 999) {
            co_return response;
        }
        LIVE_LOG_LIMITED(logging::Level::error, "live::http", "handler returned an invalid status",
                         logging::integer("status", response.status));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (is_cancellation(failure)) {
            // Leaves the coroutine with the cancellation, so the caller gets no response to write.
            std::rethrow_exception(failure);
        }
        log_unexpected(failure, "request failed");
    }
    co_return Response(500);
}

}  // namespace live::http
