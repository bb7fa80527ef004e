/*
 * Writes single WebSocket frames and turns a connection's bytes back into whole messages. The
 * reader keeps received bytes in one buffer with a read offset, and each call to next() parses
 * from that offset until it has a message, runs short of bytes or fails. Data fragments collect in
 * a second string until a final frame arrives. A failure is permanent, so later calls return
 * nothing.
 */
#include "ws_frames.hpp"

namespace fanout::ws {

void append_frame(std::string& out, std::uint8_t opcode, std::string_view payload,
                  const std::array<std::uint8_t, 4>* mask) {
    out.push_back(static_cast<char>(0x80 | opcode));
    const std::uint8_t mask_bit = mask != nullptr ? 0x80 : 0;
    const std::size_t size = payload.size();
    // Lengths up to 125 fit in the second byte; 126 and 127 there announce a 2- or 8-byte
    // big-endian length. A payload of 300 bytes is written as 126, 0x01, 0x2C.
    if (size < 126) {
        out.push_back(static_cast<char>(mask_bit | size));
    } else if (size < 65536) {
        out.push_back(static_cast<char>(mask_bit | 126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xFF));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF));
        }
    }
    if (mask == nullptr) {
        out.append(payload);
        return;
    }
    out.append(mask->begin(), mask->end());
    // The payload is masked in place after the copy, starting here so that bytes already in out
    // stay as they are.
    const std::size_t at = out.size();
    out.append(payload);
    for (std::size_t i = 0; i < size; ++i) {
        out[at + i] = static_cast<char>(static_cast<std::uint8_t>(out[at + i]) ^ (*mask)[i % 4]);
    }
}

std::optional<Message> MessageReader::next() {
    while (!failed_) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer_.data()) + consumed_;
        const std::size_t available = buffer_.size() - consumed_;
        // Leaving before consumed_ moves makes the next call parse this header again from its
        // first byte.
        if (available < 2) {
            break;
        }
        const bool fin = (bytes[0] & 0x80) != 0;
        const std::uint8_t opcode = bytes[0] & 0x0F;
        const bool masked = (bytes[1] & 0x80) != 0;
        std::uint64_t size = bytes[1] & 0x7F;
        std::size_t head = 2;
        if (size == 126) {
            if (available < 4) {
                break;
            }
            size = (std::uint64_t{bytes[2]} << 8) | bytes[3];
            head = 4;
        } else if (size == 127) {
            if (available < 10) {
                break;
            }
            size = 0;
            for (int i = 0; i < 8; ++i) {
                size = (size << 8) | bytes[2 + i];
            }
            head = 10;
        }
        // The declared length is enough to fail, without waiting for the payload to arrive.
        if (size > limit_) {
            failed_ = true;
            break;
        }
        const std::size_t mask_at = head;
        head += masked ? 4 : 0;
        if (available < head + size) {
            break;
        }
        std::string payload(reinterpret_cast<const char*>(bytes) + head,
                            static_cast<std::size_t>(size));
        if (masked) {
            for (std::size_t i = 0; i < payload.size(); ++i) {
                payload[i] = static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^
                                               bytes[mask_at + i % 4]);
            }
        }
        consumed_ += head + static_cast<std::size_t>(size);
        // Erasing only when over half the buffer is consumed moves fewer bytes than it drops: with
        // 70000 of 100000 consumed, 30000 move. The payload was copied out above, because this
        // invalidates bytes.
        if (consumed_ > 64 * 1024 && consumed_ * 2 > buffer_.size()) {
            buffer_.erase(0, consumed_);
            consumed_ = 0;
        }
        // Returning here leaves fragments_ alone, so a ping between two fragments does not disturb
        // the message being joined.
        if (opcode >= 0x8) {  // control frames are never fragmented
            return Message{opcode, std::move(payload)};
        }
        if (opcode != 0) {
            fragments_opcode_ = opcode;
            fragments_.clear();
        }
        // The limit also covers the joined message: with a limit of 10, fragments of 6 and 5 bytes
        // fail.
        if (fragments_.size() + payload.size() > limit_) {
            failed_ = true;
            break;
        }
        fragments_ += payload;
        if (fin) {
            // The opcode comes from the first fragment, since continuation frames carry 0.
            Message message{fragments_opcode_, std::move(fragments_)};
            fragments_.clear();
            return message;
        }
    }
    if (consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    }
    return std::nullopt;
}

}  // namespace fanout::ws
