// One connection of the HTTP server fed the bytes of a fuzz input through an
// in-memory stream, with a small handler, run until it ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace fuzz
