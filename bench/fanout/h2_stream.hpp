// The HTTP/2 side of one event-stream client: an nghttp2 client session on a
// non-blocking socket that the client pool reads and writes from its epoll
// loop. The session opens the connection with prior knowledge (no upgrade),
// asks for the event stream once, uncompressed, and hands the response's DATA
// payload to the client's StreamDecoder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stream_decoder.hpp"
#include "test_support/h2_session.hpp"

namespace fanout {

class H2Stream {
  public:
    // Queues the connection preface, SETTINGS with windows large enough
    // that the client never holds the server back, and the request of `path`
    // ("/api/sse", a query allowed), with a last-event-id field unless
    // `last_event_id` is empty.
    H2Stream(std::uint16_t port, const std::string& path, const std::string& last_event_id);
    ~H2Stream();
    H2Stream(const H2Stream&) = delete;
    H2Stream& operator=(const H2Stream&) = delete;

    // Takes the next bytes read from the socket; the response body they carry
    // goes through decoder, which appends the events it completes to events.
    // False once the connection or the stream is broken (error() says how).
    bool receive(std::string_view bytes, StreamDecoder& decoder, std::vector<Event>& events);
    // Writes what the session has to send (the preface and the request, then
    // SETTINGS acknowledgements and WINDOW_UPDATEs) until there is nothing
    // left or the socket is full. False on a broken connection.
    bool send(int fd);
    // Bytes are waiting for the socket to become writable.
    [[nodiscard]] bool wants_write() const noexcept { return !unsent_.empty(); }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }

  private:
    struct Callbacks;
    bool fail(std::string reason);

    live::test::H2Session session_;
    std::int32_t stream_id_ = -1;
    bool response_ok_ = false;  // a 200 head without content-encoding came
    std::string unsent_;        // bytes of the session the socket has not taken yet
    // Where the body goes, during receive() only.
    StreamDecoder* decoder_ = nullptr;
    std::vector<Event>* events_ = nullptr;
    std::string error_;
};

}  // namespace fanout
