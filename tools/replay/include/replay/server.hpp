// The replay upstream in process: binds a loopback port, answers the negotiate
// request over HTTP or HTTPS, accepts the WebSocket connection (ws or wss),
// requires the Subscribe frame, answers it with the initial state and plays
// the recording. Everything it receives is recorded for tests.
//
// The server runs on a thread of its own; destroying it stops it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "replay/recording.hpp"

namespace replay {

// How the negotiate endpoint misbehaves.
enum class NegotiateFault : std::uint8_t {
    none,
    error_json,  // status 500 with the usual JSON body
    html,        // status 200 with an HTML page
    empty,       // status 200 with an empty body
    never,       // accepts the request and never answers
};

// How the connect endpoint misbehaves.
enum class UpgradeFault : std::uint8_t {
    none,
    never,         // accepts the upgrade request and never answers
    unauthorized,  // answers 401
};

struct Faults {
    // After this many recorded frames: close the TCP connection without a
    // close frame; or send half a frame and then close; or stop sending and
    // keep the connection open.
    std::optional<std::size_t> drop_after;
    std::optional<std::size_t> drop_mid_frame_after;
    std::optional<std::size_t> stall_after;
    // Before every recorded frame: a text frame that is not JSON, a binary
    // frame (a copy of the frame's bytes).
    bool garbage_text = false;
    bool binary_frames = false;
    // After this many recorded frames: one text message over 64 MiB; one
    // SessionInfo update that carries a Name (a new session).
    std::optional<std::size_t> oversized_after;
    std::optional<std::size_t> session_name_after;
    // The negotiate response head waits this long; then the body is sent in
    // three pieces with body_delay between them.
    std::chrono::milliseconds negotiate_delay{0};
    std::chrono::milliseconds negotiate_body_delay{0};
    NegotiateFault negotiate = NegotiateFault::none;
    UpgradeFault upgrade = UpgradeFault::none;
};

// The WebSocket connections the server has accepted: in all, open now, and
// open at once at most.
struct WebsocketCounts {
    std::size_t accepted = 0;
    std::size_t open = 0;
    std::size_t most_open = 0;
};

struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port (see Server::port)
    std::string path = "/signalr";
    // PEM files; TLS (https and wss) when both are set.
    std::string cert_file;
    std::string key_file;

    Recording recording;
    double speed = 1.0;  // 2.0 plays twice as fast
    bool loop = false;   // start over after the last frame instead of closing
    // Without loop: keep the connection open after the last frame, sending
    // nothing more, instead of closing it.
    bool hold = false;
    // One session for every connection, as a live upstream plays it: the
    // recording's clock starts at the first subscription, and each later
    // subscription is answered with the state so far (the recording's state
    // with every frame played since folded in, as the relay merges them) and
    // gets only the frames still to come. Does not combine with loop.
    bool shared_clock = false;

    // Connect requires a token and the cookie that the negotiation handed out.
    bool check_credentials = true;
    // The negotiate request is redirected this many times before it is answered.
    std::size_t redirects = 0;
    // Overrides of the negotiate answer (tests): the status, the body as sent,
    // its content type and the set-cookie values. Unset: 200, a JSON document
    // with a fresh ConnectionToken, and two set-cookie headers.
    std::optional<int> negotiate_status;
    std::optional<std::string> negotiate_body;
    std::optional<std::string> negotiate_content_type;
    std::optional<std::vector<std::string>> set_cookies;

    Faults faults;

    // Called on the server's thread whenever a WebSocket connection opens or ends.
    std::function<void(const WebsocketCounts&)> on_websockets;
};

// What the server has received, in arrival order.
struct Received {
    std::vector<std::string> negotiate_heads;  // request line and headers, as sent
    std::vector<std::string> upgrade_heads;    // request line and headers, as sent
    std::vector<std::string> frames;           // messages received on WebSocket connections
    std::vector<std::string> tokens;           // tokens handed out, one per negotiation
    std::vector<std::string> cookies;          // first set-cookie value of each negotiation
    std::size_t subscriptions = 0;             // Subscribe frames accepted
    std::size_t closed_connections = 0;        // connections that ended, of any kind
    WebsocketCounts websockets;
    // Recorded frames written, over every connection, and the recording's
    // index of the last one.
    std::size_t frames_sent = 0;
    std::optional<std::size_t> last_frame;
};

class Server {
  public:
    // Binds and starts serving; throws std::runtime_error when it cannot bind
    // or read the certificate files, or the options do not combine.
    explicit Server(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept;
    // "127.0.0.1:<port>/signalr": the base of the negotiate and connect URLs.
    [[nodiscard]] std::string base() const;

    [[nodiscard]] Received received() const;
    // From now on every connection stops before its next recorded frame and
    // stays open, as with Faults::stall_after; a frame being written still
    // completes. With a shared clock the session's state stays where it was:
    // a later subscription gets it and nothing more. Callable from any thread.
    void stop_frames() noexcept;
    // Waits until condition holds for what has been received, at most limit.
    bool wait_for(const std::function<bool(const Received&)>& condition,
                  std::chrono::milliseconds limit) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The Subscribe invocation as the upstream expects it: hub "Streaming",
// method "Subscribe", one argument that is an array of topic names.
[[nodiscard]] bool is_subscribe(std::string_view frame);

}  // namespace replay
