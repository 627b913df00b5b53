#pragma once

/// The byte-to-hex step of formatted printing ("%x" of a byte array), shared by
/// every hex encoder so there is one table and one loop.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "platform/cpu/cpu.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CHAINKIT_HEX_AVX2 1
#endif

namespace chainkit::print {

inline constexpr char hexDigits[] = "0123456789abcdef";

#ifdef CHAINKIT_HEX_AVX2
namespace detail {
/// Thirty-two bytes a step, each nibble looked up by a byte shuffle; returns
/// how many bytes it did (a multiple of 32).
__attribute__((target("avx2"))) inline std::size_t hexLowerAvx2(const std::uint8_t* in,
                                                                std::size_t n, char* out) noexcept {
    const __m256i digits = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                                            'b', 'c', 'd', 'e', 'f', '0', '1', '2', '3', '4', '5',
                                            '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
    const __m256i mask = _mm256_set1_epi8(0x0f);
    std::size_t i = 0;
    for (; n - i >= 32; i += 32, out += 64) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i hi =
            _mm256_shuffle_epi8(digits, _mm256_and_si256(_mm256_srli_epi16(b, 4), mask));
        const __m256i lo = _mm256_shuffle_epi8(digits, _mm256_and_si256(b, mask));
        // Interleaving works within 128-bit halves: bytes 0-7 and 16-23, then
        // 8-15 and 24-31.
        const __m256i first = _mm256_unpacklo_epi8(hi, lo), second = _mm256_unpackhi_epi8(hi, lo);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_permute2x128_si256(first, second, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                            _mm256_permute2x128_si256(first, second, 0x31));
    }
    return i;
}
}  // namespace detail
#endif

/// Writes two lowercase digits per byte, high nibble first, at `out`, which must
/// have room for 2 * in.size() characters; returns the end of what was written.
constexpr char* hexLower(std::span<const std::uint8_t> in, char* out) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Thirty-two or sixteen bytes a step: the calldata line is a few thousand
    // digits, and the table loop would cost more than the rest of the printing
    // command's run.
    if (!std::is_constant_evaluated()) {
#ifdef CHAINKIT_HEX_AVX2
        if (in.size() >= 32 && cpu::hasAvx2()) {
            i = detail::hexLowerAvx2(in.data(), in.size(), out);
            out += 2 * i;
        }
#endif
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
