// The scan of the JSON reader and writer for the first byte of a string that
// is not copied as it is, sixteen bytes at a time where SSE2 is there.
#pragma once

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace data::detail {

// The first byte at or after p that is a quote, a backslash or a control
// character, or, when NonAsciiStops, a byte of a multi-byte sequence (0x80
// and above); end when there is none.
template <bool NonAsciiStops>
const char* find_string_stop(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i below_space;
        if constexpr (NonAsciiStops) {
            // Compared as signed bytes, both the control characters and the
            // bytes of multi-byte sequences are below the space.
            below_space = _mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20));
        } else {
            // A byte is at most 0x1F when the unsigned maximum of it and 0x1F
            // is 0x1F.
            const __m128i last_control = _mm_set1_epi8(0x1F);
            below_space = _mm_cmpeq_epi8(_mm_max_epu8(chunk, last_control), last_control);
        }
        const __m128i stop = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
            below_space);
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
        if (mask != 0) {
            return p + std::countr_zero(mask);
        }
        p += 16;
    }
#endif
    for (; p != end; ++p) {
        const auto u = static_cast<unsigned char>(*p);
        if (u == '"' || u == '\\' || u < 0x20 || (NonAsciiStops && u >= 0x80)) {
            return p;
        }
    }
    return p;
}

}  // namespace data::detail
