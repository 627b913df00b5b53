#pragma once

/// The wide hex-digit classification that the pair decoder and the quantity
/// decoders share: a vector of characters to their digit values and a mask of
/// the bytes that are hex digits. Internal; x86-64 only.
///
/// Range tests take one add and one signed compare: lo <= c <= hi exactly when
/// c - lo + 0x80, as a signed byte, is below -128 + (hi - lo + 1). Letters are
/// tested after OR-ing in 0x20, which maps 'A'-'F' onto 'a'-'f' and no other
/// byte onto them. A digit's value is then its low four bits, plus 9 for a
/// letter of either case.

#if defined(__x86_64__)
#include <immintrin.h>

namespace chainkit::hexutil::simd {

/// Sixteen characters to their digit values (garbage where `ok` is clear);
/// `ok` gets all ones in every byte that is a hex digit.
[[gnu::always_inline]] inline __m128i nibbles(__m128i c, __m128i& ok) noexcept {
    const __m128i isDigit = _mm_cmplt_epi8(
        _mm_add_epi8(c, _mm_set1_epi8(static_cast<char>(0x80 - '0'))), _mm_set1_epi8(-128 + 10));
    const __m128i isLetter =
        _mm_cmplt_epi8(_mm_add_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)),
                                    _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
                       _mm_set1_epi8(-128 + 6));
    ok = _mm_or_si128(isDigit, isLetter);
    return _mm_add_epi8(_mm_and_si128(c, _mm_set1_epi8(0x0f)),
                        _mm_and_si128(isLetter, _mm_set1_epi8(9)));
}

/// Digit values with one pair per 16-bit lane, the earlier digit in the low
/// byte, to the byte each pair spells, in the low half of its lane (ready for
/// packing).
[[gnu::always_inline]] inline __m128i pairBytes(__m128i nib) noexcept {
    return _mm_or_si128(_mm_and_si128(_mm_slli_epi16(nib, 4), _mm_set1_epi16(0xf0)),
                        _mm_srli_epi16(nib, 8));
}

/// The same for thirty-two characters, where the CPU has AVX2.
__attribute__((target("avx2"), always_inline)) inline __m256i nibbles(__m256i c,
                                                                      __m256i& ok) noexcept {
    const __m256i isDigit =
        _mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 10),
                          _mm256_add_epi8(c, _mm256_set1_epi8(static_cast<char>(0x80 - '0'))));
    const __m256i isLetter =
        _mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 6),
                          _mm256_add_epi8(_mm256_or_si256(c, _mm256_set1_epi8(0x20)),
                                          _mm256_set1_epi8(static_cast<char>(0x80 - 'a'))));
    ok = _mm256_or_si256(isDigit, isLetter);
    return _mm256_add_epi8(_mm256_and_si256(c, _mm256_set1_epi8(0x0f)),
                           _mm256_and_si256(isLetter, _mm256_set1_epi8(9)));
}

}  // namespace chainkit::hexutil::simd
#endif
