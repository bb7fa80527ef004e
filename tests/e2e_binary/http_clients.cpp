#include "http_clients.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "test_support/process.hpp"

#ifndef CURL_PROGRAM
#error "CURL_PROGRAM must name curl"
#endif
#ifndef NGHTTP_PROGRAM
#error "NGHTTP_PROGRAM must name nghttp"
#endif

namespace e2e {

namespace {

using namespace std::chrono_literals;
using live::test::Environment;
using live::test::Finished;
using live::test::run_program;

// The clients' own time limit, and ours a little above it.
constexpr const char* client_seconds = "10";
constexpr std::chrono::milliseconds client_limit = 12s;

// Changes ASCII letters alone, whatever the locale. The lambda takes unsigned char so that bytes
// above 127 are not negative in the comparisons.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

// Carriage returns count as blanks because std::getline cuts at the newline and leaves the "\r" of
// a CRLF on the line. Text of blanks alone gives an empty string; without the early return, substr
// would throw for npos.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    // For " text/plain\r" the first kept index is 1 and the last is 10, so the length is 10 + 1 -
    // 1 = 10.
    return text.substr(first, text.find_last_not_of(" \t\r") + 1 - first);
}

// The clients see none of the caller's proxy or locale settings.
Environment client_environment() {
    Environment environment;
    environment.set("PATH", "/usr/bin:/bin");
    return environment;
}

std::string url(std::uint16_t port, const Request& request) {
    return "http://127.0.0.1:" + std::to_string(port) + request.target;
}

// curl -i prints the head as received ("HTTP/2 200", then "name: value"
// lines, CRLF each) and the body after the empty line.
Reply parse_curl(const std::string& out) {
    Reply reply;
    const std::size_t end = out.find("\r\n\r\n");
    const std::string head = out.substr(0, end);
    // Without an empty line the whole output counts as the head and the body stays empty.
    reply.body = end == std::string::npos ? std::string() : out.substr(end + 4);
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream status_line(line);
    status_line >> reply.version >> reply.status;
    while (std::getline(lines, line)) {
        // The first colon separates name from value, so a value may hold colons of its own.
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            reply.headers.emplace(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
    }
    return reply;
}

Reply fetch_curl(bool http2, std::uint16_t port, const Request& request) {
    // curl honours "-q" only as its first argument; further back, a personal curlrc would still be
    // read.
    std::vector<std::string> argv = {CURL_PROGRAM, "-q",
                                     "--silent",   "--show-error",
                                     "--noproxy",  "*",
                                     "--max-time", client_seconds,
                                     "--include",  http2 ? "--http2-prior-knowledge" : "--http1.1"};
    // With "--request HEAD" curl would still wait for the body that Content-Length announces;
    // "--head" makes it expect none.
    if (request.method == "HEAD") {
        argv.emplace_back("--head");
    } else if (request.method != "GET") {
        argv.insert(argv.end(), {"--request", request.method});
    }
    for (const auto& [name, value] : request.headers) {
        argv.insert(argv.end(), {"--header", name + ": " + value});
    }
    argv.push_back(url(port, request));
    Finished finished = run_program(argv, client_environment(), client_limit);
    // An HTTP error status is no failure here: without "--fail" curl exits with 0 for a 500, and
    // the reply is parsed as usual.
    if (finished.exit_code != 0) {
        Reply failed;
        failed.failure = "curl exit " + std::to_string(finished.exit_code) + ": " + finished.err;
        return failed;
    }
    return parse_curl(finished.out);
}

std::vector<std::string> nghttp_command(std::uint16_t port, const Request& request) {
    std::vector<std::string> argv = {NGHTTP_PROGRAM, "--timeout", client_seconds};
    if (request.method != "GET") {
        argv.insert(argv.end(), {"--header", ":method: " + request.method});
    }
    // nghttp asks for gzip unless told otherwise; curl does not. Both ask
    // alike unless the request names an encoding.
    const bool names_encoding =
        std::any_of(request.headers.begin(), request.headers.end(),
                    [](const auto& header) { return lower(header.first) == "accept-encoding"; });
    if (!names_encoding) {
        argv.insert(argv.end(), {"--header", "accept-encoding: identity"});
    }
    for (const auto& [name, value] : request.headers) {
        argv.insert(argv.end(), {"--header", name + ": " + value});
    }
    argv.push_back(url(port, request));
    return argv;
}

// nghttp shows a received header field as
//   [  0.002] recv (stream_id=13) content-type: application/json
// in its verbose output, and writes the body alone without it.
Reply fetch_nghttp(std::uint16_t port, const Request& request) {
    std::vector<std::string> verbose = nghttp_command(port, request);
    // The options go in right after the program name. "--null-out" drops the body, which would
    // otherwise mix with the lines read below.
    verbose.insert(verbose.begin() + 1, {"--verbose", "--null-out"});
    Finished head = run_program(verbose, client_environment(), client_limit);
    Reply reply;
    if (head.exit_code != 0) {
        reply.failure = "nghttp exit " + std::to_string(head.exit_code) + ": " + head.err;
        return reply;
    }
    reply.version = "HTTP/2";
    constexpr std::string_view marker = "recv (stream_id=";
    std::istringstream lines(head.out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t at = line.find(marker);
        // A line without the marker passes its npos on to `close`, so one test covers both
        // searches.
        const std::size_t close = at == std::string::npos ? at : line.find(") ", at);
        if (close == std::string::npos) {
            continue;
        }
        // A header field: the name may itself start with a colon (":status").
        const std::string field = line.substr(close + 2);
        // In ":status: 200" the separator is found at 7, which gives the name ":status" and the
        // value "200".
        const std::size_t separator = field.find(": ", 1);
        if (separator == std::string::npos) {
            continue;
        }
        const std::string name = field.substr(0, separator);
        const std::string value = trim(field.substr(separator + 2));
        if (name == ":status") {
            reply.status = std::stoi(value);
        } else {
            // HTTP/2 sends field names in lower case, so they fit the map's keys as they are.
            reply.headers.emplace(name, value);
        }
    }
    Finished body = run_program(nghttp_command(port, request), client_environment(), client_limit);
    if (body.exit_code != 0) {
        // Status and headers of the first run stay in the reply, so a status other than 0 does not
        // rule out a failure.
        reply.failure = "nghttp exit " + std::to_string(body.exit_code) + ": " + body.err;
    }
    reply.body = body.out;
    return reply;
}

}  // namespace

std::string to_string(Client client) {
    constexpr const char* names[] = {"curl_http1", "curl_http2", "nghttp"};  // in the enum's order
    const auto index = static_cast<std::size_t>(client);
    return index < std::size(names) ? names[index] : "unknown";
}

// The name must be in lower case, like the keys. A header that occurs twice gives nothing, just
// like an absent one; count() tells the two apart.
std::optional<std::string> Reply::header(const std::string& name) const {
    const auto [first, last] = headers.equal_range(name);
    if (first == last || std::next(first) != last) {
        return std::nullopt;
    }
    return first->second;
}

Reply fetch(Client client, std::uint16_t port, const Request& request) {
    switch (client) {
        case Client::curl_http1:
            return fetch_curl(false, port, request);
        case Client::curl_http2:
            return fetch_curl(true, port, request);
        case Client::nghttp:
            return fetch_nghttp(port, request);
    }
    return {};
}

}  // namespace e2e
