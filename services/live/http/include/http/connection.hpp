// One accepted connection, served until it ends: HTTP/2 when it opens with
// the client preface, HTTP/1.1 otherwise.
//
// Templated on the stream so that the same code serves a TCP socket and an
// in-memory stream (tests, fuzzing). Instantiated for
// boost::asio::ip::tcp::socket and boost::beast::test::stream; the stream's
// executor must be a strand (or single-threaded).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/connections.hpp"
#include "http/handler.hpp"
#include "http/options.hpp"

namespace live::http {

// Never throws; every failure ends this connection only. When `drain` is
// requested, the connection reads no new request, completes the response it
// is sending, and closes.
template <class Stream>
boost::asio::awaitable<void> serve_connection(Stream stream, Handler handler, ServerOptions options,
                                              std::shared_ptr<Drain> drain = nullptr);

}  // namespace live::http
