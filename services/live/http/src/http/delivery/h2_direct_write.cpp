#include "http/delivery/h2_direct_write.hpp"

namespace live::http::http2 {

void Session::run() {
    if (direct_ == nullptr || unsent_) {
        wake_writer();  // the writer is awake, or has frames to send first
        return;
    }
    // An event fits in one batch; a larger burst (an "initial" that the
    // client's window lets out, say) is left to the writer after a few.
    constexpr int batches = 4;
    for (int batch = 0; batch < batches; ++batch) {
        output_buffer_.clear();
        if (!produce(output_buffer_, write_batch)) {
            ended_ = ended_.value_or(Stop::Reason::failed);
            wake_writer();
            return;
        }
        if (output_buffer_.empty()) {
            if (active_ == 0 || finished()) {
                wake_writer();  // the writer keeps the idle deadline and ends the connection
            }
            return;
        }
        boost::system::error_code ec;
        const std::size_t written = direct_->write_now(output_buffer_.buffers(), ec);
        if (ec || written < output_buffer_.size()) {
            // The socket is full (or broken): the writer sends the rest,
            // waiting with the write timeout, or meets the error.
            unsent_ = ec ? 0 : written;
            wake_writer();
            return;
        }
    }
    output_buffer_.clear();
    wake_writer();
}

void Session::failed(std::exception_ptr /*failure*/) noexcept {
    // The frames of the turn are lost with it: the connection cannot go on.
    ended_ = ended_.value_or(Stop::Reason::failed);
    wake_writer();
}

}  // namespace live::http::http2
