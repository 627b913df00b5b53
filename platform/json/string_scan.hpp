#pragma once

/// Finding where string content stops, shaped for what documents hold: many
/// short keys and values, and a few long strings (base64, hex) that carry
/// most of the bytes. A short string is settled by one 16-byte probe; a long
/// one goes 64 bytes a step, with AVX2 or AVX-512 where the CPU has it.

#include <bit>
#include <cstdint>

#include "platform/cpu/cpu.hpp"
#include "platform/cxx20.hpp"  // CHAINKIT_API
#include "platform/json/scan.hpp"

namespace chainkit::json::detail {

/// `findStringSpecial` from `p` on, for text well past one probe, with vector
/// steps no wider than `width` (so that tests reach every one).
CHAINKIT_API const char* findLongSpecial(const char* p, const char* end, cpu::Width width) noexcept;

/// The same with the widest steps this CPU has.
inline const char* findLongSpecial(const char* p, const char* end) noexcept {
    return findLongSpecial(p, end, cpu::widest());
}

#if defined(__SSE2__)
/// Bit i set where byte i of the 16 at `p` is '"', '\\' or a control character.
inline unsigned specialBits16(const char* p) noexcept {
    return static_cast<unsigned>(
        _mm_movemask_epi8(specialBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))));
}
#endif

/// The first byte in [p, end) that a string cannot hold as it stands, as
/// `findStringSpecial` finds it.
inline const char* scanString(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
    if (end - p >= 16) {
        if (const unsigned m = specialBits16(p); m != 0) return p + std::countr_zero(m);
        return findLongSpecial(p + 16, end);
    }
#endif
    return findStringSpecial(p, end);
}

/// How far from `p` the characters of the base64 alphabet run ("A"-"Z",
/// "a"-"z", "0"-"9", "+", "/"), as far as steps no wider than `width` see:
/// the run's end where it falls in a whole step of 64 bytes (at every width),
/// else at least as far as the whole steps went.
CHAINKIT_API const char* findAlphabetRun(const char* p, const char* end, cpu::Width width) noexcept;

/// For a reader that wants the base64 runs of long strings noted: how to
/// find one in the strings with at least `from` bytes left in the document
/// (on threads, say); `findAlphabetRun` for the others, or for all where
/// `run` is null.
struct CHAINKIT_API AlphabetScan {
    const char* (*run)(void* context, const char* p, const char* end);
    void* context;
    std::size_t from;
};

/// `scanString`, telling also, with `wide`, for a string longer than a probe
/// and a step, where the run of base64 alphabet characters it begins with
/// ends (`p` for a short one, without `wide`, or where nothing is known), so
/// that a base64 reader need not check them again.
inline const char* scanStringNoting(const char* p, const char* end, const char*& run,
                                    const AlphabetScan* wide) noexcept {
    run = p;
#if defined(__SSE2__)
    if (wide != nullptr && end - p >= 80) {
        if (const unsigned m = specialBits16(p); m != 0) return p + std::countr_zero(m);
        // One step more settles the strings of hashes, which gain nothing here.
        if (const char* q = findStringSpecial(p + 16, p + 80); q != p + 80) return q;
        run = wide->run != nullptr && static_cast<std::size_t>(end - p) >= wide->from
                  ? wide->run(wide->context, p, end)
                  : findAlphabetRun(p, end, cpu::widest());
        return findLongSpecial(run > p + 80 ? run : p + 80, end);
    }
#endif
    return scanString(p, end);
}

/// Where a scan stopped, and whether every byte before that was ASCII.
struct CHAINKIT_API StringStop {
    const char* at;
    bool ascii;
};

/// `scanString`, telling also whether the bytes it passed are all ASCII.
inline StringStop scanStringAscii(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
    if (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (const unsigned m = specialBits16(p); m != 0) {
            const int k = std::countr_zero(m);
            return {p + k, (high & ((1u << k) - 1)) == 0};
        }
        const char* const at = findLongSpecial(p + 16, end);
        return {at, high == 0 && allAscii(p + 16, at)};
    }
#endif
    const char* const at = findStringSpecial(p, end);
    return {at, allAscii(p, at)};
}

}  // namespace chainkit::json::detail
