// What one event-stream client makes of the bytes it reads: the HTTP/1.1
// response head, the chunked transfer coding, the gzip stream when the
// response is compressed, and the server-sent events inside, each with its
// name, its id ("<epoch>-<sequence>") and, for an update, the upstream's
// stamp carried in its data. The state in an "initial" event's data is
// passed over unread, so that thousands of clients keep no copy of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/chunked_body.hpp"
#include "test_support/gzip_decoder.hpp"

namespace fleetbench {

enum class EventKind : std::uint8_t { initial, update, other };

struct StreamEvent {
    EventKind kind = EventKind::other;
    bool has_id = false;
    std::string epoch;                      // the id before its last '-'
    std::optional<std::uint64_t> sequence;  // the id's digits after it
    std::optional<std::uint64_t> stamp;     // the upstream frame an update carries
};

class EventStream {
  public:
    EventStream();
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Takes the next bytes of the connection and appends every event they
    // complete. False once the stream is broken or has ended (error() says how).
    bool feed(std::string_view bytes, std::vector<StreamEvent>& events);

    [[nodiscard]] const std::string& error() const noexcept { return error_; }
    [[nodiscard]] bool compressed() const noexcept { return gzip_ != nullptr; }

  private:
    enum class State : std::uint8_t { head, body, failed };

    bool fail(std::string reason);
    bool read_head(std::string_view& bytes);
    bool body(std::string_view bytes, std::vector<StreamEvent>& events);
    bool text(std::string_view text, std::vector<StreamEvent>& events);
    void field(std::string_view line, std::vector<StreamEvent>& events);

    State state_ = State::head;
    std::string head_;
    live::test::ChunkedBody chunks_{live::test::ChunkedBody::Delivery::as_received};
    std::unique_ptr<live::test::GzipDecoder> gzip_;
    std::string line_;           // the current line so far, without its line feed
    bool passing_over_ = false;  // inside the data line of an "initial": not kept
    bool in_event_ = false;      // a field of the current event has been read
    StreamEvent event_;
    std::string error_;
};

// The epoch and sequence of an event id "<epoch>-<sequence>"; false when it
// has no such form (the event then has no sequence).
bool split_id(std::string_view id, StreamEvent& event);

}  // namespace fleetbench
