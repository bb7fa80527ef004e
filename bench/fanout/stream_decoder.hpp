// What one event-stream client does with the bytes it reads: the HTTP/1.1
// response head, the chunked transfer coding (or a body that runs until the
// connection closes), the gzip stream when the
// response is compressed, and the server-sent events inside. Over HTTP/2 it
// takes the response body alone (the DATA frames' payload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/chunked_body.hpp"
#include "test_support/gzip_decoder.hpp"

namespace fanout {

enum class EventKind : std::uint8_t { initial, update, keep_alive, other };

struct Event {
    EventKind kind = EventKind::other;
    std::optional<std::uint64_t> seq;  // the stamp carried by an update
    bool valid = true;                 // data read as JSON (when checked)
};

class StreamDecoder {
  public:
    // With check_json, every event's data is read as JSON (costly: one
    // client per run does it); otherwise the data of an "initial" event is
    // not kept (its id and name are).
    enum class Framing : std::uint8_t {
        http1,      // the bytes of an HTTP/1.1 connection, head first
        body_only,  // the uncompressed body alone (an HTTP/2 stream's DATA)
    };

    explicit StreamDecoder(bool check_json = false, Framing framing = Framing::http1);
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    // Takes the next bytes of the connection and appends every event they
    // complete to events. False once the stream is broken (error() says how).
    bool feed(std::string_view bytes, std::vector<Event>& events);

    [[nodiscard]] const std::string& error() const noexcept { return error_; }
    [[nodiscard]] bool head_done() const noexcept { return state_ != State::head; }
    [[nodiscard]] bool compressed() const noexcept { return gzip_ != nullptr; }
    // The id of the last event that had an id line, as EventSource keeps it
    // for its Last-Event-ID; empty before any.
    [[nodiscard]] const std::string& last_id() const noexcept { return last_id_; }

  private:
    enum class State : std::uint8_t { head, body, failed };

    bool fail(std::string reason);
    bool read_head(std::string_view& bytes);
    bool body(std::string_view bytes, std::vector<Event>& events);
    bool events_of(std::string_view text, std::vector<Event>& events);
    void finish_event(std::vector<Event>& events);

    const bool check_json_;
    State state_ = State::head;
    std::string head_;  // the response head so far
    // Chunk data is handled as it arrives: no connection holds a partial chunk.
    live::test::ChunkedBody chunks_{live::test::ChunkedBody::Delivery::as_received};
    bool chunked_ = true;
    std::unique_ptr<live::test::GzipDecoder> gzip_;
    std::string event_;  // the current event's text (not kept while skipping)
    bool skipping_ = false;
    bool head_read_ = false;  // the current event's data has begun, and it is no "initial"
    std::string last_id_;
    bool after_newline_ = false;
    std::string error_;
};

}  // namespace fanout
