// The coroutine that serves one HTTP/2 stream: the handler, then the body,
// chunk by chunk as the client's window lets it out (or parked with the
// loop's fan-out between chunks, h2_parked_stream.hpp).
#pragma once

#include <exception>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/http2/session.hpp"
#include "http/http2/stream.hpp"

namespace live::http::http2 {

boost::asio::awaitable<void> serve_stream(std::shared_ptr<Session> session, Stream* stream);

// Completion of a stream's coroutine.
struct StreamDone {
    std::shared_ptr<Session> session;
    Stream* stream;

    void operator()(const std::exception_ptr& error) const;
};

}  // namespace live::http::http2
