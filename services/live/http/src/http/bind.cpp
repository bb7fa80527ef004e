/*
 * Turns a "host:port" text into a listening TCP acceptor. The text is split and its port checked
 * before any lookup; getaddrinfo then resolves the host, blocking the calling thread, and the
 * addresses are tried in its order until one opens, binds and listens. Failures come back as a
 * message in the result.
 */
#include "http/bind.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

namespace live::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

// The five-character cap keeps the number far below unsigned overflow. "65536" parses but fails
// the range check, "80x" stops before the end of the text, and "0" passes, which lets the system
// pick a free port.
bool valid_port(std::string_view text) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value <= 65535;
}

}  // namespace

// For "[::1]:8080" the closing bracket is at 4, so the host is the 3 characters from 1 ("::1") and
// the port starts at 6.
std::optional<ListenAddress> parse_listen_address(std::string_view address) {
    ListenAddress out;
    std::string_view port;
    if (address.starts_with('[')) {
        std::size_t close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() ||
            address[close + 1] != ':') {
            return std::nullopt;
        }
        out.host = address.substr(1, close - 1);
        out.numeric_host = true;
        port = address.substr(close + 2);
        if (out.host.find(':') == std::string::npos) {
            return std::nullopt;  // brackets hold IPv6 literals only
        }
    } else {
        // The last colon splits, so an unbracketed "::1:80" gives host "::1" and port "80".
        std::size_t colon = address.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        out.host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    if (!valid_port(port)) {
        return std::nullopt;
    }
    out.port = port;
    return out;
}

BindResult bind_listener(const asio::any_io_executor& executor, std::string_view address) {
    std::optional<ListenAddress> target = parse_listen_address(address);
    if (!target) {
        return result::fail(std::string("invalid socket address"));
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST keeps a bracketed host from ever reaching a name lookup.
    hints.ai_flags = AI_NUMERICSERV | (target->numeric_host ? AI_NUMERICHOST : 0);
    addrinfo* raw = nullptr;
    int rv = getaddrinfo(target->host.c_str(), target->port.c_str(), &hints, &raw);
    // Takes the list over before the result is checked, so every return below frees it; a null
    // list never reaches freeaddrinfo.
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
    if (rv != 0 || !list) {
        return result::fail(target->numeric_host ? std::string("invalid socket address")
                                                 : std::string("could not resolve to any address"));
    }

    boost::system::error_code last_error;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
        endpoint.resize(ai->ai_addrlen);

        // A new acceptor for each address: one that failed part way closes its socket when the
        // iteration ends.
        tcp::acceptor acceptor(executor);
        boost::system::error_code ec;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) {
            // Must come before bind to have an effect on it.
            acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        }
        if (!ec) {
            acceptor.bind(endpoint, ec);
        }
        if (!ec) {
            acceptor.listen(1024, ec);
        }
        if (!ec) {
            return acceptor;
        }
        // Overwritten by each failed address, so the caller sees the reason of the last one tried.
        last_error = ec;
    }
    if (!last_error) {
        return result::fail(std::string("could not resolve to any address"));
    }
    return result::fail(last_error.message());
}

}  // namespace live::http
