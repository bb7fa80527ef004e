// A request as the handlers see it, whichever protocol brought it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "http/headers.hpp"

namespace live::http {

struct Request {
    Request() = default;
    Request(std::string method_, std::string target_, Headers headers_ = {})
        : method(std::move(method_)), target(std::move(target_)), headers(std::move(headers_)) {}

    // As received, case preserved ("GET", "HEAD", "OPTIONS").
    std::string method;
    // Path and query as received (HTTP/1.1 request target, HTTP/2 ":path").
    std::string target;
    // Every field except the HTTP/2 pseudo-header fields. The request body is
    // read and discarded by the connection: no route of the service takes one.
    Headers headers;

    // The target without its query.
    [[nodiscard]] std::string_view path() const noexcept {
        std::string_view t(target);
        return t.substr(0, t.find('?'));
    }
};

}  // namespace live::http
