// The host parser of the WHATWG URL Standard: IPv6 in brackets, opaque hosts
// of non-special URLs, and domains of special URLs, which are percent-decoded,
// mapped to ASCII by UTS #46 (IDNA) and checked for forbidden code points; a
// domain that ends in a number is an IPv4 address in any of its legacy forms
// (0x7f.1 is 127.0.0.1).
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <unicode/uidna.h>

#include "text/utf8.hpp"
#include "url_text.hpp"

namespace client::url_text {
namespace {

// The percent sign is absent from this set, so an opaque host may keep the escapes it arrives
// with. forbidden_domain_code_point builds on this set and adds it.
bool forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Runs on a domain that is already percent-decoded, so a '%' still present is either a malformed
// escape or the product of decoding or mapping, and fails the host.
bool forbidden_domain_code_point(unsigned char c) {
    return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The result has at least one part, which lets callers use back() unchecked: empty text gives one
// empty part and "1.2." gives "1", "2" and "". The parts are views into text, so its storage must
// outlive them.
std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(dot + 1);
    }
}

// The IPv4 number parser: decimal, octal with a leading 0, hexadecimal with
// 0x. Values beyond 32 bits are capped (they fail the range checks anyway).
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned radix = 10;
    // A lone "0" is too short for either prefix and stays decimal. "0x" leaves no digits behind
    // and yields 0.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    // Capping instead of stopping keeps the loop checking the remaining digits. With value at most
    // 2^40, value * 16 + 15 cannot overflow 64 bits, and a capped value still exceeds the largest
    // limit in parse_ipv4, 2^32.
    constexpr std::uint64_t cap = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_hex(c)) {
            return std::nullopt;
        }
        const auto digit = static_cast<unsigned>(hex_value(c));
        if (digit >= radix) {
            return std::nullopt;
        }
        value = std::min(cap, value * radix + digit);
    }
    return value;
}

// Decides whether parse_host must treat a domain as IPv4, looking at the last label and
// disregarding one trailing dot.
bool ends_in_a_number(std::string_view text) {
    std::vector<std::string_view> parts = split_on_dots(text);
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // An all-digit label counts even when ipv4_number rejects it. "09" is not valid octal, yet it
    // returns true here, so parse_ipv4 then fails the host instead of letting it pass as a name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) {
        return true;
    }
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view text) {
    std::vector<std::string_view> parts = split_on_dots(text);
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        std::optional<std::uint64_t> number = ipv4_number(part);
        if (!number) {
            return std::nullopt;
        }
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    // The last number fills all the bytes the earlier ones leave. One number may reach 2^32 - 1,
    // two leave 24 bits for the last, and four leave 8.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return std::nullopt;
    }
    // For "0x7f.1" the numbers are 127 and 1: the sum starts at 1 and adds 127 << 24, giving
    // 0x7F000001, written as 127.0.0.1.
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return std::to_string((address >> 24) & 0xFF) + '.' + std::to_string((address >> 16) & 0xFF) +
           '.' + std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// Takes the text between the brackets. piece is the index of the next piece to fill, p the read
// position, and compress the piece index just after a "::", if one was seen.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Reading past the end gives -1, so look-ahead needs no bounds check. The cast to unsigned
    // char keeps a 0xFF byte from looking like the end.
    auto at = [&](std::size_t i) -> int {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
    };
    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return std::nullopt;
        }
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) {
            return std::nullopt;
        }
        // The separator after a piece is consumed with that piece, so a colon here is the second
        // one of "::". A second "::" would make the number of omitted zeros ambiguous and fails.
        if (at(p) == ':') {
            if (compress) {
                return std::nullopt;
            }
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // A fifth hexadecimal digit is left unread and fails the separator check below.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) {
                return std::nullopt;
            }
            // The digits just read as hexadecimal are the first decimal number of an IPv4 tail, so
            // step back and read them again. The tail fills two pieces, hence it may start at
            // piece 6 at the latest.
            p -= length;
            if (piece > 6) {
                return std::nullopt;
            }
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_digit(at(p))) {
                    return std::nullopt;
                }
                while (is_digit(at(p))) {
                    const auto number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        // A further digit after a leading 0 fails, so the octal forms that
                        // ipv4_number accepts are not allowed here.
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return std::nullopt;
                    }
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the end, as in "1:", has no piece after it and fails.
            if (at(p) == -1) {
                return std::nullopt;
            }
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces read after "::" to the end, last one first, and leaves zeros in the gap.
    // For "1::2", compress is 2 and piece is 3, so one swap takes the 2 from index 2 to index 7.
    // Without "::" exactly eight pieces are required.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> compress;
    // Starting at 1 leaves a single zero piece uncompressed, and the strict comparison below keeps
    // the first of equally long runs.
    std::size_t longest = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t end = i;
        while (end < 8 && address[end] == 0) {
            ++end;
        }
        if (end - i > longest) {
            longest = end - i;
            compress = i;
        }
        i = end == i ? i + 1 : end;
    }
    static constexpr char hex_lower[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) {
            continue;
        }
        ignore_zero = false;
        // An earlier piece has already written its own colon, so one more completes the "::"; at
        // index 0 both are needed. The pieces 1, six zeros, 1 become "[1::1]".
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string piece;
        // Builds the digits from the low end without leading zeros, so 0x0db8 gives "db8". The
        // empty() test makes a zero piece print one "0".
        for (unsigned v = address[i]; v != 0 || piece.empty(); v >>= 4) {
            piece.insert(piece.begin(), hex_lower[v & 0xF]);
        }
        out += piece;
        if (i != 7) {
            out += ':';
        }
    }
    return out + "]";
}

struct IdnaDeleter {
    void operator()(UIDNA* idna) const noexcept { uidna_close(idna); }
};

// The UTS #46 processor with the options of the Standard's "domain to ASCII"
// (beStrict false): CheckBidi and CheckJoiners on, nontransitional processing,
// no STD3 rules. Immutable once opened, so shared by every thread.
const UIDNA* idna_processor() {
    static std::unique_ptr<UIDNA, IdnaDeleter> processor;
    static std::once_flag once;
    // A failed open is not retried: the pointer stays null, and domain_to_ascii then fails each
    // domain that needs the processor.
    std::call_once(once, [] {
        UErrorCode error = U_ZERO_ERROR;
        processor.reset(uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                            UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &error));
        if (U_FAILURE(error)) {
            processor.reset();
        }
    });
    return processor.get();
}

// CheckHyphens and VerifyDnsLength are off: errors that only they report
// do not fail the host.
constexpr std::uint32_t ignored_idna_errors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    const bool ascii = std::none_of(domain.begin(), domain.end(),
                                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    bool punycode = false;
    for (std::string_view label : split_on_dots(domain)) {
        // An ASCII domain with an "xn--" label still goes through ICU, which validates the
        // Punycode.
        punycode = punycode || iequals(label.substr(0, 4), "xn--");
    }
    std::string result;
    if (ascii && !punycode) {
        // What UTS #46 processing does to such a domain.
        result = lowered(domain);
    } else {
        const UIDNA* idna = idna_processor();
        // The size limit also keeps the lengths and the buffer size below within int32_t.
        if (idna == nullptr || domain.size() > 0x10000) {
            return std::nullopt;
        }
        result.assign(domain.size() * 4 + 64, '\0');
        for (int round = 0; round < 2; ++round) {
            // Must be reset each round, because ICU functions return at once when handed a failure
            // code.
            UErrorCode error = U_ZERO_ERROR;
            UIDNAInfo info = UIDNA_INFO_INITIALIZER;
            const int32_t length = uidna_nameToASCII_UTF8(
                idna, domain.data(), static_cast<int32_t>(domain.size()), result.data(),
                static_cast<int32_t>(result.size()), &info, &error);
            if (error == U_BUFFER_OVERFLOW_ERROR && round == 0) {
                // On overflow ICU reports the length it needs, so the second round fits; the extra
                // byte leaves room for a terminator.
                result.assign(static_cast<std::size_t>(length) + 1, '\0');
                continue;
            }
            if (U_FAILURE(error) || (info.errors & ~ignored_idna_errors) != 0) {
                return std::nullopt;
            }
            result.resize(static_cast<std::size_t>(length));
            break;
        }
    }
    // Mapping can remove everything, for example a domain made only of soft hyphens, and the
    // empty-label error is among the ignored ones.
    if (result.empty()) {
        return std::nullopt;
    }
    // Checked after decoding and mapping, since both can produce forbidden characters: "a%2Fb"
    // arrives here as "a/b" and fails.
    for (char c : result) {
        if (forbidden_domain_code_point(static_cast<unsigned char>(c)) ||
            static_cast<unsigned char>(c) >= 0x80) {
            return std::nullopt;
        }
    }
    return result;
}

}  // namespace

std::optional<std::string> parse_host(std::string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) {
            return std::nullopt;
        }
        std::optional<std::array<std::uint16_t, 8>> address =
            parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            return std::nullopt;
        }
        return serialize_ipv6(*address);
    }
    // Opaque hosts are neither decoded nor mapped. An empty one gives an empty string, whereas an
    // empty domain fails.
    if (opaque) {
        for (char c : input) {
            if (forbidden_host_code_point(static_cast<unsigned char>(c))) {
                return std::nullopt;
            }
        }
        return encoded(input, c0_control_set);
    }
    if (input.empty()) {
        return std::nullopt;
    }
    const std::string domain = percent_decoded(input);
    if (!text::is_valid_utf8(domain)) {
        return std::nullopt;  // U+FFFD, which IDNA would reject
    }
    std::optional<std::string> ascii = domain_to_ascii(domain);
    if (!ascii) {
        return std::nullopt;
    }
    if (ends_in_a_number(*ascii)) {
        return parse_ipv4(*ascii);
    }
    return ascii;
}

}  // namespace client::url_text
