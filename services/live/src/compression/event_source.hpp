// What an event stream's body is made of before its encoding is chosen:
// rendered events, each with its text and its compressed pieces. The
// encoding layer reads them (event_body.hpp for the text, compress_sse.hpp
// for gzip), so the source never knows or guesses how it is sent.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "compression/rendered_event.hpp"
#include "http/body_stream.hpp"

namespace live::compression {

// An event whose compressed forms are made on first need and then shared:
// the "initial" event of a state, which plain streams send as text alone.
class LazyEvent {
  public:
    LazyEvent() = default;
    LazyEvent(const LazyEvent&) = delete;
    LazyEvent& operator=(const LazyEvent&) = delete;

    [[nodiscard]] virtual const http::Chunk& text() = 0;
    // The event with its standalone and opening gzip forms.
    [[nodiscard]] virtual const RenderedEventPtr& rendered() = 0;

  protected:
    ~LazyEvent() = default;
};

// One event of a stream: ready made (a published event, a keep-alive), or
// lazy. Exactly one of the two is set.
struct StreamEvent {
    RenderedEventPtr ready;
    std::shared_ptr<LazyEvent> lazy;

    [[nodiscard]] const http::Chunk& text() const { return ready ? ready->text : lazy->text(); }
    [[nodiscard]] const RenderedEvent& rendered() const {
        return ready ? *ready : *lazy->rendered();
    }
};

class EventSource {
  public:
    EventSource() = default;
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;
    virtual ~EventSource() = default;

    // The next event, waiting for it; the calling contract of
    // http::BodyStream::next().
    virtual boost::asio::awaitable<http::Next<StreamEvent>> next() = 0;
    // The next event without waiting, or nothing; for the loop's fan-out
    // (http::BodyStream::poll).
    [[nodiscard]] virtual std::optional<http::Next<StreamEvent>> poll() { return std::nullopt; }
    [[nodiscard]] virtual std::shared_ptr<http::LoopFanout> fanout() const { return nullptr; }
};

}  // namespace live::compression
