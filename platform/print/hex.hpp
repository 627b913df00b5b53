#pragma once

/// The byte-to-hex step of formatted printing ("%x" of a byte array), shared by
/// every hex encoder so there is one table and one loop.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace chainkit::print {

inline constexpr char hexDigits[] = "0123456789abcdef";

/// Writes two lowercase digits per byte, high nibble first, at `out`, which must
/// have room for 2 * in.size() characters; returns the end of what was written.
constexpr char* hexLower(std::span<const std::uint8_t> in, char* out) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes a step: the calldata line is a few thousand digits, and the
    // table loop would cost more than the rest of the printing command's run.
    if (!std::is_constant_evaluated()) {
        const __m128i mask = _mm_set1_epi8(0x0f);
        const __m128i nine = _mm_set1_epi8(9);
        const __m128i zero = _mm_set1_epi8('0');
        const __m128i gap = _mm_set1_epi8('a' - '0' - 10);
        const auto digits = [&](__m128i n) {
            return _mm_add_epi8(_mm_add_epi8(n, zero), _mm_and_si128(_mm_cmpgt_epi8(n, nine), gap));
        };
        for (; in.size() - i >= 16; i += 16, out += 32) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + i));
            const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), mask);
            const __m128i lo = _mm_and_si128(b, mask);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), digits(_mm_unpacklo_epi8(hi, lo)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                             digits(_mm_unpackhi_epi8(hi, lo)));
        }
    }
#endif
    for (; i < in.size(); ++i) {
        *out++ = hexDigits[in[i] >> 4];
        *out++ = hexDigits[in[i] & 0xf];
    }
    return out;
}

}  // namespace chainkit::print
