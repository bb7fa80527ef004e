// Limits and durations of the HTTP server. The defaults are the production
// values; tests shrink them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "http/observer.hpp"

namespace live::http {

struct ServerOptions {
    // How long a connection may go without a request in service before it is
    // closed: from the moment it is accepted, or its last request was
    // answered (HTTP/1.1) or its last stream closed (HTTP/2), until the next
    // request has been read whole, head and body. Bounds both idle
    // keep-alive connections and clients that send a request slowly.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);

    // Pause of the accept loop after an accept failure other than a
    // connection refused, reset or aborted before it was accepted.
    std::chrono::steady_clock::duration accept_error_pause = std::chrono::seconds(1);

    // After the last response of an HTTP/1.1 connection that the server ends
    // (an error answer, "connection: close", an HTTP/1.0 stream), how long it
    // goes on reading and discarding after its FIN, so that closing a socket
    // with unread bytes (which resets the connection) cannot destroy that
    // response before the client has read it.
    std::chrono::steady_clock::duration close_linger = std::chrono::seconds(1);

    // Largest request head. HTTP/1.1: request line and header fields as sent
    // (Beast's default limit), answered 431. HTTP/2: header list size as
    // defined for SETTINGS_MAX_HEADER_LIST_SIZE (names, values and 32 bytes
    // per field), answered 431 on that stream.
    std::size_t header_limit = std::size_t{8} * 1024;

    // Largest request body (Beast's default limit), answered 413. Bodies are
    // read and discarded, never stored.
    std::uint64_t body_limit = std::uint64_t{1024} * 1024;

    // HTTP/2 streams a client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS);
    // nghttp2 refuses streams beyond it.
    std::uint32_t max_concurrent_streams = 100;

    // How long a write that waits for the client may go without any byte
    // taken before the connection is closed (the whole connection: an HTTP/2
    // client's window is shared by all its streams). Also the socket's
    // TCP_USER_TIMEOUT, so that a peer that vanished is found as well.
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);

    // SO_SNDBUF of every accepted socket, in bytes (Linux doubles it for its
    // own bookkeeping, and caps it at net.core.wmem_max); 0 leaves the
    // kernel's autotuning, which lets one client that does not read hold up
    // to tcp_wmem's maximum (4 MB) of kernel memory. The default holds an
    // "initial" event of a race's state and a few events after it.
    std::size_t send_buffer = std::size_t{256} * 1024;

    // Connections served at once; a connection past it is answered 503 with
    // retry-after and closed. 0: no limit.
    std::size_t max_connections = 0;
    // The same per client address. 0: no limit (behind a proxy every client
    // has the proxy's address).
    std::size_t max_connections_per_address = 0;

    // One request per connection: HTTP/1.1 closes after its answer, HTTP/2
    // sends GOAWAY once the first stream is served (connections past a
    // limit, answered and closed).
    bool single_request = false;

    // Told of open streams, refused connections and write timeouts; null:
    // nobody.
    Observer* observer = nullptr;
};

}  // namespace live::http
