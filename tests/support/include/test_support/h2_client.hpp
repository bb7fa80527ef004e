// An HTTP/2 client for tests: nghttp2's client session with prior knowledge
// over a blocking loopback socket, driven by the test. Many streams at once,
// resets, the server's settings, and every stream's response as it arrived
// (the body piece by piece, one piece per DATA frame).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/h2_session.hpp"
#include "test_support/header_list.hpp"
#include "test_support/loopback_socket.hpp"

namespace live::test {

struct H2Options {
    // SO_RCVBUF of the socket; 0 keeps the default.
    int receive_buffer = 0;
    // The flow-control window of every stream and of the connection; nothing
    // keeps nghttp2's defaults (64 KiB).
    std::optional<std::int32_t> window;
    // Keep the bodies; without, only their sizes are counted (a client that
    // opens thousands of streams keeps its memory).
    bool keep_bodies = true;
};

class H2Client {
  public:
    struct Stream {
        int status = 0;  // 0 until a response head has arrived
        HeaderList headers;
        std::vector<std::string> pieces;  // the body, one piece per DATA frame
        std::size_t body_bytes = 0;
        bool complete = false;         // the server ended the stream
        bool closed = false;           // closed, by either side
        std::uint32_t error_code = 0;  // of the close (the RST_STREAM code; 0 for none)

        [[nodiscard]] std::string body() const;
        [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
            return find_header(headers, name);
        }
    };

    // Connects (throws std::runtime_error when it cannot) and sends the
    // connection preface with the client's SETTINGS.
    explicit H2Client(std::uint16_t port, H2Options options = {});
    ~H2Client();
    H2Client(const H2Client&) = delete;
    H2Client& operator=(const H2Client&) = delete;

    // Queues a request; its stream id (-1 when refused). Sent by the next
    // flush(), pump() or run_until(). With `open_body`, the request's body is
    // that many bytes and then never ends: the client's side of the stream
    // stays open.
    std::int32_t request(const std::string& method, const std::string& path,
                         const HeaderList& headers = {},
                         std::optional<std::size_t> open_body = std::nullopt);
    // Queues a reset of the stream with CANCEL.
    void reset(std::int32_t stream_id);

    // Sends everything queued; false once the connection is gone.
    bool flush();
    // Reads and handles what the server sent, waiting up to `wait` for it;
    // false once the connection is gone.
    bool pump(std::chrono::milliseconds wait);
    // Sends and receives until `done()` holds (true), or until `limit`
    // passes or the connection ends (then whatever `done()` says).
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // run_until every given stream is closed.
    bool run_until_closed(const std::vector<std::int32_t>& ids, std::chrono::milliseconds limit);

    // The stream's response so far (empty for a stream never seen).
    [[nodiscard]] const Stream& stream(std::int32_t id) { return streams_[id]; }
    [[nodiscard]] const std::map<std::int32_t, Stream>& streams() const noexcept {
        return streams_;
    }
    // The connection has ended: closed by the peer, failed, or closed here.
    [[nodiscard]] bool ended() const noexcept { return ended_; }
    // The server sent GOAWAY.
    [[nodiscard]] bool goaway() const noexcept { return goaway_; }
    // The server's SETTINGS value, once received.
    [[nodiscard]] std::uint32_t remote_setting(int id) const;
    // Closes the socket without a frame.
    void close();

  private:
    struct Callbacks;
    // One read: false once the connection is gone.
    bool receive(std::chrono::milliseconds wait);

    LoopbackSocket socket_;
    bool keep_bodies_;
    H2Session session_;
    std::map<std::int32_t, Stream> streams_;
    std::map<std::int32_t, std::string> frames_;     // DATA frames being received
    std::map<std::int32_t, std::size_t> body_left_;  // of requests with an open body
    bool ended_ = false;
    bool goaway_ = false;
};

}  // namespace live::test
