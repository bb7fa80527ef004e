// Any bytes sent to an HTTP/1.1 connection (inputs that open with the HTTP/2
// preface are left to the http2 target). Besides running clean under the
// sanitizers and ending once the client has left, what the server wrote must
// read as a sequence of well-formed responses: one per request the handler
// answered, in order, each with the handler's status and body; at most one
// rejection (400, 413, 431) at the end; and only a streamed body may be cut
// short, by the end of the connection.
#include <cstdint>
#include <limits>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_support.hpp"
#include "http/preface.hpp"
#include "http_fuzz_connection.hpp"

namespace {

namespace bhttp = boost::beast::http;

void check_responses(const fuzz::Served& served) {
    std::string_view rest = served.output;
    std::size_t index = 0;
    while (!rest.empty()) {
        const fuzz::Answer* answer =
            index < served.answers.size() ? &served.answers[index] : nullptr;
        bhttp::response_parser<bhttp::string_body> parser;
        parser.eager(true);
        parser.header_limit(std::numeric_limits<std::uint32_t>::max());
        parser.body_limit(boost::none);
        const bool head = answer != nullptr && answer->method == "HEAD";
        parser.skip(head);

        boost::system::error_code ec;
        while (!parser.is_done() && !rest.empty()) {
            const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
            rest.remove_prefix(used);
            if (ec == bhttp::error::need_more) {
                if (used == 0) {
                    break;
                }
                ec = {};
                continue;
            }
            fuzz::check(!ec, "the server wrote a malformed response");
        }
        bool cut = false;
        if (!parser.is_done()) {
            // Nothing more arrives: the connection has ended.
            ec = {};
            parser.put_eof(ec);
            cut = ec.failed();
        }
        if (cut) {
            fuzz::check(answer != nullptr && answer->streamed,
                        "a response with a known length was cut short");
            return;  // the connection ended inside it: nothing follows
        }
        const bhttp::response<bhttp::string_body>& response = parser.get();
        if (answer == nullptr) {
            const unsigned status = response.result_int();
            fuzz::check(status == 400 || status == 413 || status == 431,
                        "a response no request asked for");
            fuzz::check(response.body().empty(), "a rejection with a body");
            fuzz::check(rest.empty(), "bytes after a rejection");
        } else {
            fuzz::check(response.result_int() == answer->status, "the handler's status was lost");
            if (!head) {
                const std::string& body = response.body();
                // A streamed HTTP/1.0 body ends with the connection, which
                // may come first.
                fuzz::check(
                    answer->streamed ? answer->body.starts_with(body) : answer->body == body,
                    "the handler's body was changed");
            }
        }
        ++index;
    }
    fuzz::check(index >= served.answers.size(), "a request was answered but not sent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (live::http::detect_protocol(input) == live::http::Protocol::http2) {
        return 0;
    }
    check_responses(fuzz::serve(input));
    return 0;
}
