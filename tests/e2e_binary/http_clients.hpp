// Real HTTP clients, run as child processes: curl over HTTP/1.1, curl with
// HTTP/2 prior knowledge, and nghttp (HTTP/2 only). All of them talk to
// 127.0.0.1 and ignore proxy settings and personal configuration.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

enum class Client { curl_http1, curl_http2, nghttp };

std::string to_string(Client client);
// Names the client in test names and messages.
inline void PrintTo(Client client, std::ostream* out) {
    *out << to_string(client);
}

struct Request {
    std::string method = "GET";
    std::string target;  // path and query
    std::vector<std::pair<std::string, std::string>> headers;
};

struct Reply {
    int status = 0;
    std::string version;                              // "HTTP/1.1" or "HTTP/2"
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string failure;  // the client's complaint when it got no answer

    // The value of a header that occurs once; nothing when it is absent.
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
    [[nodiscard]] std::size_t count(const std::string& name) const { return headers.count(name); }
};

Reply fetch(Client client, std::uint16_t port, const Request& request);

}  // namespace e2e
