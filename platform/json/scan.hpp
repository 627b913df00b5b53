#pragma once

/// Byte-level scanning shared by the syntax pass and the decoder. Bulk scans
/// go a 64-bit word at a time: strings are where the bytes of a document are.

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace chainkit::json::detail {

inline constexpr bool isSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline constexpr bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

inline const char* skipSpace(const char* p, const char* end) noexcept {
    while (p != end && isSpace(*p)) ++p;
    return p;
}

namespace swar {
inline constexpr std::uint64_t ones = 0x0101010101010101ull;
inline constexpr std::uint64_t highs = 0x8080808080808080ull;

inline std::uint64_t load(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
/// High bit set in every byte equal to `c`; exact for the lowest such byte.
constexpr std::uint64_t eq(std::uint64_t w, unsigned char c) noexcept {
    const std::uint64_t x = w ^ (ones * c);
    return (x - ones) & ~x & highs;
}
/// High bit set in every byte below `n` (n <= 128); exact for the lowest such byte.
constexpr std::uint64_t below(std::uint64_t w, unsigned char n) noexcept {
    return (w - ones * n) & ~w & highs;
}
/// Index of the byte that a non-zero mask marks first in memory order.
inline std::size_t first(std::uint64_t m) noexcept {
    return static_cast<std::size_t>(std::countr_zero(m)) / 8;
}
inline constexpr bool usable = std::endian::native == std::endian::little;
}  // namespace swar

inline bool isStringSpecial(char ch) noexcept {
    const auto c = static_cast<unsigned char>(ch);
    return c == '"' || c == '\\' || c < 0x20;
}

/// What the writer must look at in a string: a byte that needs an escape, or
/// one of a multi-byte (or invalid) UTF-8 sequence, which is checked.
inline bool isWriteSpecial(char ch) noexcept {
    return isStringSpecial(ch) || static_cast<unsigned char>(ch) >= 0x80;
}

/// The first byte in [p, end) that `isStringSpecial` (or, with `nonAscii`,
/// `isWriteSpecial`) picks, a word at a time, for targets without SSE2.
template <bool nonAscii = false>
inline const char* findSpecialWords(const char* p, const char* end) noexcept {
    if constexpr (swar::usable) {
        const auto marks = [](std::uint64_t w) {
            const std::uint64_t m = swar::eq(w, '"') | swar::eq(w, '\\') | swar::below(w, 0x20);
            return nonAscii ? m | (w & swar::highs) : m;
        };
        while (end - p >= 16) {
            const std::uint64_t ma = marks(swar::load(p)), mb = marks(swar::load(p + 8));
            if (ma) return p + swar::first(ma);
            if (mb) return p + 8 + swar::first(mb);
            p += 16;
        }
    }
    while (p != end && !(nonAscii ? isWriteSpecial(*p) : isStringSpecial(*p))) ++p;
    return p;
}

#if defined(__SSE2__)
/// All ones in each byte of `v` that a string cannot hold as it stands ('"',
/// '\\' or a control character), with `nonAscii` also in each byte from 0x80
/// up. Flipping bit 1 takes '"' to ' ' and keeps the control characters below
/// ' ' (and, as signed bytes, those from 0x80 up), so one compare after it
/// finds them all.
template <bool nonAscii = false>
inline __m128i specialBytes(__m128i v) noexcept {
    const __m128i flipped = _mm_xor_si128(v, _mm_set1_epi8(0x02));
    const __m128i low = nonAscii
                            ? _mm_cmplt_epi8(flipped, _mm_set1_epi8(0x21))
                            : _mm_cmpeq_epi8(_mm_min_epu8(flipped, _mm_set1_epi8(0x20)), flipped);
    return _mm_or_si128(low, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
}
#endif

/// The first byte in [p, end) that a string cannot hold as it stands ('"',
/// '\\' or a control character), or with `nonAscii` also any byte from 0x80
/// up; `end` when there is none.
template <bool nonAscii = false>
inline const char* findSpecial(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
    // 64 bytes a step with one branch; then the byte within the step.
    const auto special = [](const char* at) {
        return specialBytes<nonAscii>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    };
    while (end - p >= 64) {
        const auto m = [](__m128i v) {
            return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v)));
        };
        const std::uint64_t mask = m(special(p)) | m(special(p + 16)) << 16 |
                                   m(special(p + 32)) << 32 | m(special(p + 48)) << 48;
        if (mask != 0) return p + std::countr_zero(mask);
        p += 64;
    }
    while (end - p >= 16) {
        if (const int m = _mm_movemask_epi8(special(p)); m != 0)
            return p + std::countr_zero(static_cast<unsigned>(m));
        p += 16;
    }
    while (p != end && !(nonAscii ? isWriteSpecial(*p) : isStringSpecial(*p))) ++p;
    return p;
#else
    return findSpecialWords<nonAscii>(p, end);
#endif
}

inline const char* findStringSpecial(const char* p, const char* end) noexcept {
    return findSpecial<false>(p, end);
}
inline const char* findStringSpecialWords(const char* p, const char* end) noexcept {
    return findSpecialWords<false>(p, end);
}

/// True when [p, end) holds only ASCII bytes: whole words, the last one
/// overlapping, so that a short key costs two loads and no byte loop.
inline bool allAscii(const char* p, const char* end) noexcept {
    const auto n = static_cast<std::size_t>(end - p);
    if constexpr (swar::usable) {
        if (n >= 8) {
            std::uint64_t acc = swar::load(end - 8);
            for (; end - p > 8; p += 8) acc |= swar::load(p);
            return (acc & swar::highs) == 0;
        }
        if (n >= 4) {
            std::uint32_t x, y;
            std::memcpy(&x, p, 4);
            std::memcpy(&y, end - 4, 4);
            return ((x | y) & 0x80808080u) == 0;
        }
    }
    for (; p != end; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    return true;
}

/// In a well-formed string starting after its opening quote, the closing
/// quote: the first '"' not escaped by an odd run of backslashes.
inline const char* findClosingQuote(const char* p, const char* end) noexcept {
    const char* const start = p;
    for (;;) {
        const auto* q =
            static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (q == nullptr) return end;  // not reached on checked input
        const char* b = q;
        while (b != start && b[-1] == '\\') --b;
        if ((q - b) % 2 == 0) return q;
        p = q + 1;
    }
}

}  // namespace chainkit::json::detail
