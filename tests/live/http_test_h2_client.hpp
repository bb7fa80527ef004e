// A blocking HTTP/2 client for tests (nghttp2's client session over a
// loopback socket, prior knowledge): many streams at once, resets, and a
// view of every stream's response.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_test_support.hpp"

struct nghttp2_session;

namespace live::http::test {

class H2Client {
  public:
    struct StreamResult {
        int status = 0;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        bool closed = false;
        std::uint32_t error_code = 0;  // of the stream's closing (RST_STREAM code, 0 for none)

        std::optional<std::string> header(std::string_view name) const;
    };

    explicit H2Client(std::uint16_t port);
    ~H2Client();
    H2Client(const H2Client&) = delete;
    H2Client& operator=(const H2Client&) = delete;

    // Submits a request; returns its stream id (sent by the next run_until).
    // With `open_body`, the request's body is that many bytes and then never
    // ends: the client's side of the stream stays open.
    std::int32_t request(const std::string& method, const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::optional<std::size_t> open_body = std::nullopt);
    // Resets the stream with CANCEL.
    void reset(std::int32_t stream_id);

    // Sends and receives until `done()` holds (true) or `limit` passes, the
    // connection ends or fails (false).
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = patience);
    // run_until every given stream is closed.
    bool run_until_closed(const std::vector<std::int32_t>& ids);

    const StreamResult& stream(std::int32_t id) { return streams_[id]; }
    // The peer closed the connection (or the session ended).
    bool connection_ended() const noexcept { return ended_; }
    // The peer's SETTINGS value, once received.
    std::uint32_t remote_setting(int id) const;
    // Closes the socket without any frame.
    void close();

  private:
    struct Callbacks;
    bool flush();

    int fd_ = -1;
    bool ended_ = false;
    std::map<std::int32_t, StreamResult> streams_;
    std::map<std::int32_t, std::size_t> body_left_;  // of requests with an open body
    std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> session_;
};

}  // namespace live::http::test
