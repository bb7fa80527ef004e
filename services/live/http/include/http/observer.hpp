// What the HTTP layer reports as it serves, for whoever counts it (the
// service's metrics). Every call is cheap, made on the connection's loop, and
// never throws.
#pragma once

#include "http/protocol.hpp"

namespace live::http {

class Observer {
  public:
    Observer() = default;
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    // A connection past a connection limit was answered 503 and closed.
    virtual void connection_refused() noexcept = 0;
    // A connection was closed because a write made no progress for the
    // write timeout (or the kernel's TCP_USER_TIMEOUT gave up).
    virtual void write_timed_out() noexcept = 0;
    // A streamed response body begins and ends; `compressed` when it has a
    // content coding (gzip).
    virtual void stream_opened(Protocol protocol, bool compressed) noexcept = 0;
    virtual void stream_closed(Protocol protocol, bool compressed) noexcept = 0;

  protected:
    ~Observer() = default;
};

// Reports a streamed body open for as long as it lives. Null observer:
// nothing.
class ObservedStream {
  public:
    ObservedStream(Observer* observer, Protocol protocol, bool compressed) noexcept
        : observer_(observer), protocol_(protocol), compressed_(compressed) {
        if (observer_ != nullptr) {
            observer_->stream_opened(protocol_, compressed_);
        }
    }
    ~ObservedStream() {
        if (observer_ != nullptr) {
            observer_->stream_closed(protocol_, compressed_);
        }
    }
    ObservedStream(const ObservedStream&) = delete;
    ObservedStream& operator=(const ObservedStream&) = delete;

  private:
    Observer* observer_;
    Protocol protocol_;
    bool compressed_;
};

}  // namespace live::http
