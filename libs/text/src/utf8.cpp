#include "text/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace text {
namespace {

// The well-formed multi-byte sequences, by lead byte (the Unicode Standard's
// table 3-7): their length, the lead's payload bits, and the range of the
// second byte, narrower for the leads where an overlong form, a surrogate or
// a value above U+10FFFF would start. Later bytes are 0x80 to 0xBF.
struct LeadRange {
    std::uint8_t first;
    std::uint8_t last;
    std::size_t length;
    std::uint8_t payload;
    std::uint8_t second_low;
    std::uint8_t second_high;
};
constexpr LeadRange lead_ranges[] = {
    {0xc2, 0xdf, 2, 0x1f, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0x0f, 0xa0, 0xbf},
    {0xe1, 0xec, 3, 0x0f, 0x80, 0xbf}, {0xed, 0xed, 3, 0x0f, 0x80, 0x9f},
    {0xee, 0xef, 3, 0x0f, 0x80, 0xbf}, {0xf0, 0xf0, 4, 0x07, 0x90, 0xbf},
    {0xf1, 0xf3, 4, 0x07, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x07, 0x80, 0x8f},
};

}  // namespace

std::size_t sequence_at(std::string_view text, std::size_t at, char32_t& code_point) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    const LeadRange* range = nullptr;
    for (const LeadRange& r : lead_ranges) {
        if (lead >= r.first && lead <= r.last) {
            range = &r;
            break;
        }
    }
    if (range == nullptr) {
        return 0;
    }
    const std::size_t length = range->length;
    auto cp = static_cast<char32_t>(lead & range->payload);
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const std::uint8_t b = byte(at + k);
        const std::uint8_t lo = k == 1 ? range->second_low : 0x80;
        const std::uint8_t hi = k == 1 ? range->second_high : 0xbf;
        if (b < lo || b > hi) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3fu);
    }
    code_point = cp;
    return length;
}

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t code_point = 0;
        const std::size_t length = sequence_at(text, i, code_point);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace text
