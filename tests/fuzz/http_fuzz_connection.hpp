// One connection of the HTTP server fed the bytes of a fuzz input through an
// in-memory stream, with a small handler, run until it ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "http/handler.hpp"
#include "http/options.hpp"

namespace fuzz {

// What the handler answered to one request, in the order it was called.
struct Answer {
    std::string method;
    unsigned status = 200;
    std::string body;
    // The body is streamed (chunked, or raw until the end of an HTTP/1.0
    // connection) rather than sent with a content-length.
    bool streamed = false;
    // The body never ends: the response only stops when the client leaves.
    bool endless = false;
};

struct Served {
    std::string output;  // every byte the server wrote
    std::vector<Answer> answers;
};

// Writes input to the server in pieces (their size depends on the input's
// length, so that every split is reproducible), closes the client's side,
// and runs the connection until nothing is ready to run. Fails the check
// when the connection is still open then, or when anything is left waiting
// (a body, a timer): a client that has left must never hold a connection or
// its resources until a deadline.
//
// The handler answers by path:
//   /stream  a streamed body: "one", an empty chunk, "two"
//   /wait    a streamed body: "wait", then nothing until the client leaves
//   /fail    throws, so the connection answers 500
//   other    200 with a body listing the method, the target and the header
//            fields; every field "x-set-NAME: VALUE" of the request sets the
//            response field NAME to VALUE (framing fields included, which the
//            connection must override)
Served serve(std::string_view input);

// The server's end of the in-memory connection: serves the connection on
// the test stream, or on a stream of its own that wraps it (one that holds
// the server's writes, say).
class ServerEnd {
  public:
    virtual boost::asio::awaitable<void> serve(boost::beast::test::stream stream,
                                               live::http::Handler handler,
                                               live::http::ServerOptions options) = 0;
    // The client has closed its side: nothing more arrives, and nothing the
    // server writes is read any more.
    virtual void client_closed() noexcept {}

  protected:
    ~ServerEnd() = default;
};

// serve(input), with `end` serving the server's side.
Served serve(std::string_view input, ServerEnd& end);

}  // namespace fuzz
