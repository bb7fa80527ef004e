// A layer between Beast's WebSocket stream and the socket that lets the
// upgrade request carry our own Sec-WebSocket-Key.
//
// Beast makes up a key of its own for every handshake and checks the
// server's Sec-WebSocket-Accept against that key alone. The request we build
// (and log) has its own key, and that is the one we send. For the response to
// the upgrade, this layer reads the whole head first, checks the server's
// accept value against the key sent (RFC 6455, section 4.1: base64 of the
// SHA-1 of the key and the protocol's GUID) and, when it matches, hands the
// head on with the value that Beast expects in its place. A wrong or missing
// value is handed on unchanged, and Beast rejects the upgrade as it would
// have. After the head, bytes pass through untouched.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/evp.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace client::detail {

// The Sec-WebSocket-Accept value that answers key.
inline std::string websocket_accept(std::string_view key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const std::string input = std::string(key) + std::string(guid);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1) {
        return {};
    }
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
    const int written = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(length));
    return std::string(reinterpret_cast<const char*>(text.data()),
                       static_cast<std::size_t>(written));
}

// In an HTTP response head, the value of the Sec-WebSocket-Accept field
// replaced by `replacement` when it equals `expected`. True when it did.
inline bool replace_accept(std::string& head, std::string_view expected,
                           std::string_view replacement) {
    static constexpr std::string_view name = "sec-websocket-accept";
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos) {
        line += 2;
        const std::size_t end = head.find("\r\n", line);
        if (end == std::string::npos || end == line) {
            return false;
        }
        const std::size_t colon = head.find(':', line);
        if (colon != std::string::npos && colon < end && colon - line == name.size()) {
            bool same = true;
            for (std::size_t i = 0; i < name.size() && same; ++i) {
                const char c = head[line + i];
                same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == name[i];
            }
            std::size_t first = colon + 1;
            std::size_t last = end;
            while (first < last && (head[first] == ' ' || head[first] == '\t')) {
                ++first;
            }
            while (last > first && (head[last - 1] == ' ' || head[last - 1] == '\t')) {
                --last;
            }
            if (same && std::string_view(head).substr(first, last - first) == expected) {
                head.replace(first, last - first, replacement);
                return true;
            }
        }
        line = end;
    }
    return false;
}

template <class Next>
class UpgradeKeyStream {
  public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit UpgradeKeyStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // The next response head read answers sent_key; Beast expects the answer
    // to layer_key.
    void expect_upgrade(std::string_view sent_key, std::string_view layer_key) {
        expected_ = websocket_accept(sent_key);
        replacement_ = websocket_accept(layer_key);
        armed_ = !expected_.empty() && expected_.size() == replacement_.size();
        pending_.clear();
        offset_ = 0;
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return next_.async_write_some(buffers, std::forward<WriteHandler>(handler));
    }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return boost::asio::async_compose<ReadHandler,
                                          void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBufferSequence>{*this, buffers}, handler, next_);
    }

  private:
    // A response head that has not ended after this many bytes is handed on
    // as it is; Beast's own limit rejects it.
    static constexpr std::size_t head_limit = 64 * 1024;

    template <class MutableBufferSequence>
    struct ReadOp {
        UpgradeKeyStream& stream;
        MutableBufferSequence buffers;
        boost::asio::coroutine coro{};

        // A stackless coroutine: `self` is moved into the operation it waits
        // for and comes back as this call's argument when it resumes, which
        // clang-tidy 14 reads as a use after the move.
        // NOLINTBEGIN(bugprone-use-after-move)
        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            UpgradeKeyStream& s = stream;
            BOOST_ASIO_CORO_REENTER(coro) {
                if (s.offset_ < s.pending_.size()) {
                    // Handed on later, never from inside the initiating call.
                    BOOST_ASIO_CORO_YIELD boost::asio::post(s.get_executor(), std::move(self));
                    self.complete({}, s.deliver(buffers));
                    return;
                }
                if (!s.armed_) {
                    BOOST_ASIO_CORO_YIELD s.next_.async_read_some(buffers, std::move(self));
                    self.complete(ec, n);
                    return;
                }
                for (;;) {
                    BOOST_ASIO_CORO_YIELD s.next_.async_read_some(boost::asio::buffer(s.chunk_),
                                                                  std::move(self));
                    s.pending_.append(s.chunk_.data(), n);
                    if (ec) {
                        s.armed_ = false;
                        if (s.pending_.empty()) {
                            self.complete(ec, 0);
                            return;
                        }
                        // What arrived before the failure first; the failure
                        // shows on the next read.
                        break;
                    }
                    if (const std::size_t end = s.pending_.find("\r\n\r\n");
                        end != std::string::npos) {
                        std::string head = s.pending_.substr(0, end + 4);
                        replace_accept(head, s.expected_, s.replacement_);
                        s.pending_.replace(0, end + 4, head);
                        s.armed_ = false;
                        break;
                    }
                    if (s.pending_.size() > head_limit) {
                        s.armed_ = false;
                        break;
                    }
                }
                self.complete({}, s.deliver(buffers));
            }
        }
        // NOLINTEND(bugprone-use-after-move)
    };

    std::size_t deliver(const auto& buffers) {
        const std::size_t n = boost::asio::buffer_copy(
            buffers, boost::asio::buffer(pending_.data() + offset_, pending_.size() - offset_));
        offset_ += n;
        if (offset_ == pending_.size()) {
            pending_.clear();
            offset_ = 0;
        }
        return n;
    }

    Next next_;
    bool armed_ = false;
    std::string expected_;
    std::string replacement_;
    std::string pending_;  // read from the socket, not yet handed on
    std::size_t offset_ = 0;
    std::array<char, 4096> chunk_{};
};

// Closing a WebSocket connection tears down the layer below.
template <class Next>
void teardown(boost::beast::role_type role, UpgradeKeyStream<Next>& stream,
              boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, UpgradeKeyStream<Next>& stream,
                    TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace client::detail
