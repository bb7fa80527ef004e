// The listening socket of the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "result/result.hpp"

namespace live::http {

// A listen address split into its parts.
struct ListenAddress {
    std::string host;           // without brackets
    std::string port;           // 1 to 5 digits, at most 65535
    bool numeric_host = false;  // a bracketed IPv6 literal
};

// Splits "host:port" at its last colon, or "[IPv6]:port" after the bracket;
// nothing when the text has neither form or the port is not a number from 0
// to 65535. The host is not checked here: binding resolves it.
[[nodiscard]] std::optional<ListenAddress> parse_listen_address(std::string_view address);

// A bound and listening acceptor, or the reason there is none.
using BindResult = result::Result<boost::asio::ip::tcp::acceptor, std::string>;

// Binds to "host:port", where host is an IPv4 literal, a bracketed IPv6
// literal ("[::1]:4000") or a host name. A host name is resolved here, by a
// blocking lookup: call this before the runtime's worker threads serve, not on
// one of them. The resolved addresses are tried in order and the first that
// binds wins. The socket reuses addresses and listens with a backlog of 1024.
//
// Errors: "invalid socket address" for any text that does not parse (no port,
// empty text, a port that is not a number from 0 to 65535, a malformed
// bracketed address), "could not resolve to any address", or the operating
// system's text of the failure to bind or listen (e.g. "Address already in
// use").
[[nodiscard]] BindResult bind_listener(const boost::asio::any_io_executor& executor,
                                       std::string_view address);

}  // namespace live::http
