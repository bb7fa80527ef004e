// The frames of an HTTP/2 connection written from the loop at the end of the
// fan-out's turn, while the connection's writer sleeps: one non-blocking
// vectored write carries what every stream of the connection was handed in
// the turn (Session::run(), h2_direct_write.cpp). A socket that takes only
// part of it wakes the writer, which sends the rest under the write timeout.
#pragma once

#include <cstddef>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "http/http2/session.hpp"

namespace live::http::http2 {

// The writer's way to a non-blocking socket while it waits.
template <class Stream>
class SocketDirectWriter final : public Session::DirectWriter {
  public:
    explicit SocketDirectWriter(Stream* stream) : stream_(stream) {}

    std::size_t write_now(std::span<const boost::asio::const_buffer> buffers,
                          boost::system::error_code& ec) noexcept override {
        if constexpr (requires { stream_->non_blocking(); }) {
            return stream_->write_some(buffers, ec);
        } else {
            ec = boost::asio::error::would_block;
            return 0;
        }
    }

  private:
    Stream* stream_;
};

}  // namespace live::http::http2
