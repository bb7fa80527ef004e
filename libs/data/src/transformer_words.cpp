// The key conversion itself: splitting a text into words and casing them.
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "data/transformer.hpp"

namespace data::transformer {

namespace {

enum CharFlags : std::uint8_t {
    separator = 0,
    alphanumeric = 1,
    lowercase = 2,
    uppercase = 4,
};

constexpr std::array<std::uint8_t, 128> ascii_flags = [] {
    std::array<std::uint8_t, 128> flags{};
    for (int c = '0'; c <= '9'; ++c) {
        flags[c] = alphanumeric;
    }
    for (int c = 'a'; c <= 'z'; ++c) {
        flags[c] = alphanumeric | lowercase;
    }
    for (int c = 'A'; c <= 'Z'; ++c) {
        flags[c] = alphanumeric | uppercase;
    }
    return flags;
}();

std::uint8_t unicode_flags(UChar32 c) {
    constexpr std::uint32_t number_categories = U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK;
    if (!u_hasBinaryProperty(c, UCHAR_ALPHABETIC) && (U_GET_GC_MASK(c) & number_categories) == 0) {
        return separator;
    }
    std::uint8_t flags = alphanumeric;
    if (u_hasBinaryProperty(c, UCHAR_LOWERCASE)) {
        flags |= lowercase;
    }
    if (u_hasBinaryProperty(c, UCHAR_UPPERCASE)) {
        flags |= uppercase;
    }
    return flags;
}

// One character of the text: its bytes [begin, end) and its flags.
struct Char {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint8_t flags = separator;

    [[nodiscard]] bool is_lower() const noexcept { return (flags & lowercase) != 0; }
    [[nodiscard]] bool is_upper() const noexcept { return (flags & uppercase) != 0; }
};

// Reads characters of a text known to be ASCII, without ICU.
struct AsciiReader {
    static Char next(std::string_view text, std::size_t& i) noexcept {
        const auto byte = static_cast<unsigned char>(text[i]);
        Char c{i, i + 1, ascii_flags[byte]};
        ++i;
        return c;
    }
};

// Reads UTF-8 characters; an ill-formed sequence reads as U+FFFD, a separator.
struct Utf8Reader {
    static Char next(std::string_view text, std::size_t& i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            return AsciiReader::next(text, i);
        }
        const std::size_t begin = i;
        UChar32 code_point = 0;
        U8_NEXT_OR_FFFD(text.data(), i, text.size(), code_point);
        return Char{begin, i, unicode_flags(code_point)};
    }
};

enum class CaseMode : std::uint8_t { none, lower, upper };

// Calls emit(begin, end) with the byte range of every word of text, in order.
template <class Reader, class Emit>
void for_each_word(std::string_view text, Emit&& emit) {
    bool in_piece = false;
    Char current;  // the last character read of the current piece
    std::size_t word_begin = 0;
    CaseMode mode = CaseMode::none;
    std::size_t i = 0;
    while (i < text.size()) {
        const Char next = Reader::next(text, i);
        if (next.flags == separator) {
            if (in_piece) {
                emit(word_begin, current.end);
                in_piece = false;
            }
            continue;
        }
        if (!in_piece) {
            in_piece = true;
            word_begin = next.begin;
            mode = CaseMode::none;
            current = next;
            continue;
        }
        // current has a next character in its piece: decide whether a word
        // ends after current or before it.
        const CaseMode candidate = current.is_lower()   ? CaseMode::lower
                                   : current.is_upper() ? CaseMode::upper
                                                        : mode;
        if (candidate == CaseMode::lower && next.is_upper()) {
            emit(word_begin, current.end);
            word_begin = next.begin;
            mode = CaseMode::none;
        } else if (mode == CaseMode::upper && current.is_upper() && next.is_lower()) {
            emit(word_begin, current.begin);
            word_begin = current.begin;
            mode = CaseMode::none;
        } else {
            mode = candidate;
        }
        current = next;
    }
    if (in_piece) {
        emit(word_begin, current.end);
    }
}

bool is_ascii(std::string_view text) noexcept {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
char ascii_upper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

void append_ascii_lower(std::string_view text, std::string& out) {
    for (char c : text) {
        out.push_back(ascii_lower(c));
    }
}

using IcuCaseFunction = void (*)(const char*, uint32_t, icu::StringPiece, icu::ByteSink&,
                                 icu::Edits*, UErrorCode&);

// Appends the full root-locale case mapping of text, which holds no capital
// sigma (the only character whose root mapping depends on its neighbours).
void append_icu_mapped(IcuCaseFunction map, std::string_view text, std::string& out) {
    const std::size_t size_before = out.size();
    UErrorCode status = U_ZERO_ERROR;
    if (text.size() <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        icu::StringByteSink<std::string> sink(&out);
        map("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
            status);
    } else {
        status = U_INDEX_OUTOFBOUNDS_ERROR;
    }
    if (U_FAILURE(status)) {
        // Only out of memory or an absurd length gets here; keep the text as it was.
        out.resize(size_before);
        out.append(text);
    }
}

void append_lower_without_sigma(std::string_view text, std::string& out) {
    if (is_ascii(text)) {
        append_ascii_lower(text, out);
    } else {
        append_icu_mapped(&icu::CaseMap::utf8ToLower, text, out);
    }
}

constexpr std::string_view capital_sigma = "\xCE\xA3";  // U+03A3
constexpr std::string_view small_sigma = "\xCF\x83";    // U+03C3
constexpr std::string_view final_sigma = "\xCF\x82";    // U+03C2

// Lowercases text character by character. A capital sigma becomes the final
// form only as the very last character of text, whatever its neighbours.
void append_lower(std::string_view text, std::string& out) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t sigma = text.find(capital_sigma, pos);
        if (sigma == std::string_view::npos) {
            append_lower_without_sigma(text.substr(pos), out);
            return;
        }
        append_lower_without_sigma(text.substr(pos, sigma - pos), out);
        const std::size_t after = sigma + capital_sigma.size();
        out.append(after == text.size() ? final_sigma : small_sigma);
        pos = after;
    }
}

// Appends the uppercase mapping (not the title-case one) of the character
// that text holds.
void append_upper_char(std::string_view text, std::string& out) {
    if (text.size() == 1) {
        out.push_back(ascii_upper(text[0]));
    } else {
        append_icu_mapped(&icu::CaseMap::utf8ToUpper, text, out);
    }
}

template <class Reader>
void append_camel_case(std::string_view text, std::string& out) {
    constexpr bool ascii = std::is_same_v<Reader, AsciiReader>;
    bool first = true;
    for_each_word<Reader>(text, [&](std::size_t begin, std::size_t end) {
        const std::string_view word = text.substr(begin, end - begin);
        if (first) {
            first = false;
            if constexpr (ascii) {
                append_ascii_lower(word, out);
            } else {
                append_lower(word, out);
            }
            return;
        }
        if constexpr (ascii) {
            out.push_back(ascii_upper(word[0]));
            append_ascii_lower(word.substr(1), out);
        } else {
            // Words hold only well-formed characters: ill-formed bytes separate.
            const auto lead = static_cast<unsigned char>(word[0]);
            const std::size_t first_size =
                std::min<std::size_t>(U8_COUNT_TRAIL_BYTES(lead) + 1, word.size());
            append_upper_char(word.substr(0, first_size), out);
            append_lower(word.substr(first_size), out);
        }
    });
}

}  // namespace

std::string to_camel_case_uncached(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    if (is_ascii(text)) {
        append_camel_case<AsciiReader>(text, out);
    } else {
        append_camel_case<Utf8Reader>(text, out);
    }
    return out;
}

}  // namespace data::transformer
