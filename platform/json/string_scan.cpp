#include "platform/json/string_scan.hpp"

#include "platform/cpu/cpu.hpp"
#include "platform/json/alphabet_avx2.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CHAINKIT_SCAN_AVX2 1
#endif

namespace chainkit::json::detail {
namespace {

#ifdef CHAINKIT_SCAN_AVX2
// The wider forms of `specialBytes` (scan.hpp), with the same flip of bit 1.

__attribute__((target("avx2"), always_inline)) inline __m256i special32(const char* p) noexcept {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i flipped = _mm256_xor_si256(v, _mm256_set1_epi8(0x02));
    return _mm256_or_si256(
        _mm256_cmpeq_epi8(_mm256_min_epu8(flipped, _mm256_set1_epi8(0x20)), flipped),
        _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
}

__attribute__((target("avx2"), always_inline)) inline unsigned bits(__m256i m) noexcept {
    return static_cast<unsigned>(_mm256_movemask_epi8(m));
}

/// 64 bytes a step with one test, half the work of the SSE2 step.
__attribute__((target("avx2"))) const char* findAvx2(const char* p, const char* end) noexcept {
    while (end - p >= 64) {
        const __m256i a = special32(p), b = special32(p + 32);
        const __m256i any = _mm256_or_si256(a, b);
        if (!_mm256_testz_si256(any, any)) {
            if (const unsigned m = bits(a); m != 0) return p + std::countr_zero(m);
            return p + 32 + std::countr_zero(bits(b));
        }
        p += 64;
    }
    if (end - p >= 32) {
        if (const unsigned m = bits(special32(p)); m != 0) return p + std::countr_zero(m);
        p += 32;
    }
    return findStringSpecial(p, end);
}

#define CHAINKIT_AVX512 __attribute__((target("avx512f,avx512bw")))

CHAINKIT_AVX512 __attribute__((always_inline)) inline __mmask64 special64(__m512i v) noexcept {
    // Combined in the mask registers: moving each mask out first costs more
    // than the compares.
    return _kor_mask64(
        _mm512_cmple_epu8_mask(_mm512_xor_si512(v, _mm512_set1_epi8(0x02)), _mm512_set1_epi8(0x20)),
        _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')));
}

/// 128 bytes a step with one test, then 64; each 64 a mask of two byte
/// compares. The last part of a step goes through a masked load, which reads
/// nothing past `end`.
CHAINKIT_AVX512 const char* findAvx512(const char* p, const char* end) noexcept {
    for (; end - p >= 128; p += 128) {
        const __mmask64 a = special64(_mm512_loadu_si512(p));
        const __mmask64 b = special64(_mm512_loadu_si512(p + 64));
        if (!_kortestz_mask64_u8(a, b))
            return a != 0 ? p + std::countr_zero(a) : p + 64 + std::countr_zero(b);
    }
    if (end - p >= 64) {
        if (const __mmask64 m = special64(_mm512_loadu_si512(p)); m != 0)
            return p + std::countr_zero(m);
        p += 64;
    }
    if (p == end) return end;
    const __mmask64 live = ~std::uint64_t{0} >> (64 - (end - p));
    const __mmask64 m = special64(_mm512_maskz_loadu_epi8(live, p)) & live;
    return m != 0 ? p + std::countr_zero(m) : end;
}

/// The first byte from `p` on that is no base64 alphabet character, 64 bytes
/// a step: a byte's class by its low and by its high half, through two byte
/// shuffles, as the AVX2 decoder checks it. CPUs with AVX-512 take it too: a
/// 512-bit form (one 128-entry byte permute, or these shuffles at full
/// width) ran at 30 GB/s on a Zen 5 core where this one keeps up with memory
/// at 38, within 5% of a loop that only loads.
__attribute__((target("avx2"), always_inline)) inline __m256i outsideAlphabet32(
    __m256i v, __m256i badByLow, __m256i classByHigh) noexcept {
    const __m256i low4 = _mm256_set1_epi8(0x0f);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(v, 4), low4);
    return _mm256_and_si256(_mm256_shuffle_epi8(badByLow, _mm256_and_si256(v, low4)),
                            _mm256_shuffle_epi8(classByHigh, high));
}

__attribute__((target("avx2"))) const char* alphabetAvx2(const char* p, const char* end) noexcept {
    const __m256i badByLow = avx2BadByLow(), classByHigh = avx2ClassByHigh();
    const auto bad = [&](const char* at) __attribute__((target("avx2"))) {
        return outsideAlphabet32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), badByLow,
                                 classByHigh);
    };
    // Where in 32 bytes the first one outside is, from their classes.
    const auto first = [](__m256i b) __attribute__((target("avx2"))) {
        const auto in = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_setzero_si256())));
        return std::countr_zero(~in);
    };
    for (; end - p >= 64; p += 64) {
        const __m256i a = bad(p), b = bad(p + 32);
        const __m256i any = _mm256_or_si256(a, b);
        if (!_mm256_testz_si256(any, any)) {
            if (!_mm256_testz_si256(a, a)) return p + first(a);
            return p + 32 + first(b);
        }
    }
    return p;  // the last bytes are not looked at: the run is at least this long
}

#undef CHAINKIT_AVX512
#endif

}  // namespace

namespace {

#if defined(__SSE2__)
/// The same with the x86-64 baseline, 64 bytes a step: each class a range
/// compared as signed bytes after moving it to the bottom (0x80 up); the
/// letters in one range with bit 5 set (which makes capitals small and
/// nothing else a letter), "/" and the digits in one.
inline __m128i inAlphabet16(const char* at) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const auto range = [](__m128i x, char first, int n) {
        return _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - first))),
                              _mm_set1_epi8(static_cast<char>(-128 + n)));
    };
    return _mm_or_si128(
        _mm_or_si128(range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26), range(v, '/', 11)),
        _mm_cmpeq_epi8(v, _mm_set1_epi8('+')));
}

const char* alphabetSse2(const char* p, const char* end) noexcept {
    for (; end - p >= 64; p += 64) {
        const __m128i a = inAlphabet16(p), b = inAlphabet16(p + 16), c = inAlphabet16(p + 32),
                      d = inAlphabet16(p + 48);
        const __m128i all = _mm_and_si128(_mm_and_si128(a, b), _mm_and_si128(c, d));
        if (_mm_movemask_epi8(all) != 0xffff) {
            const std::uint64_t in =
                static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
                static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
                static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
                static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
            return p + std::countr_zero(~in);
        }
    }
    return p;  // the last bytes are not looked at: the run is at least this long
}
#endif

}  // namespace

const char* findAlphabetRun(const char* p, const char* end, cpu::Width width) noexcept {
#ifdef CHAINKIT_SCAN_AVX2
    if (width >= cpu::Width::avx2) return alphabetAvx2(p, end);
#else
    (void)width;
#endif
#if defined(__SSE2__)
    return alphabetSse2(p, end);
#else
    (void)end;
    return p;
#endif
}

const char* findLongSpecial(const char* p, const char* end, cpu::Width width) noexcept {
#ifdef CHAINKIT_SCAN_AVX2
    if (end - p >= 64) {
        if (width >= cpu::Width::avx512) return findAvx512(p, end);
        if (width >= cpu::Width::avx2) return findAvx2(p, end);
    }
#else
    (void)width;
#endif
    return findStringSpecial(p, end);
}

}  // namespace chainkit::json::detail
