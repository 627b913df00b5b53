#include "platform/json/base64.hpp"

#include "platform/cpu/cpu.hpp"
#include "platform/json/alphabet_avx2.hpp"
#include "platform/json/text.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CHAINKIT_BASE64_AVX2 1
#define CHAINKIT_BASE64_SSE2 1  // the x86-64 baseline
#endif

namespace chainkit::json {

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xff;

/// The two characters of each 12-bit input value, first one in the low byte,
/// so a little-endian store writes them in order.
constexpr auto charPairs = [] {
    std::array<std::uint16_t, 4096> t{};
    for (std::size_t v = 0; v < t.size(); ++v)
        t[v] = static_cast<std::uint16_t>(static_cast<unsigned char>(alphabet[v >> 6]) |
                                          static_cast<unsigned char>(alphabet[v & 63]) << 8);
    return t;
}();

constexpr auto values = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(invalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}();

/// For the bulk loop: the value of a character at place k of a group, already
/// moved to where its bits land in the three output bytes read as a little-
/// endian word, so one group is four lookups and three ORs. A character
/// outside the alphabet sets bit 24, which no valid group reaches.
constexpr std::uint32_t badBit = 0x01000000;
constexpr auto places = [] {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    for (std::size_t c = 0; c < 256; ++c) {
        const std::uint32_t v = values[c];
        if (v == invalid) {
            for (auto& place : t) place[c] = badBit;
            continue;
        }
        t[0][c] = v << 2;
        t[1][c] = (v >> 4) | ((v & 0x0f) << 12);
        t[2][c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
        t[3][c] = v << 16;
    }
    return t;
}();

inline std::uint32_t group(const unsigned char* s) noexcept {
    return places[0][s[0]] | places[1][s[1]] | places[2][s[2]] | places[3][s[3]];
}

constexpr bool isNewline(unsigned char c) noexcept {
    return c == '\n' || c == '\r';
}

/// Where a decoding step left the text (`si`) and the output (`n`): by
/// value, since a byte store could alias them through references and hold
/// the loop to memory round trips.
struct Progress {
    std::size_t si, n;
};

/// The steps a decode may take: the byte loops alone (`scalar`, what the
/// tests and fuzzers hold every vector step against), or also the vector
/// steps of a width and the ones below it.
enum class Steps : unsigned char { scalar, base, avx2, avx512 };
constexpr Steps stepsOf(cpu::Width w) noexcept {
    return static_cast<Steps>(static_cast<unsigned>(w) + 1);
}

#ifdef CHAINKIT_BASE64_AVX2
#define CHAINKIT_AVX2 __attribute__((target("avx2"), always_inline)) inline
/// The AVX2 step on 32 characters: whether all are in the alphabet (the
/// classes of each one's low and high half, through byte shuffles), and the
/// 24 bytes they spell, 12 at the bottom of each 128-bit lane (each value
/// by its high half through one more shuffle, then the 6-bit values packed
/// by two multiply-adds and put in order).
struct Avx2Step {
    CHAINKIT_AVX2 Avx2Step() noexcept
        : badByLow(detail::avx2BadByLow()),
          classByHigh(detail::avx2ClassByHigh()),
          // Per high half (one less for '/'): what to add to the character for its value.
          shift(_mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16,
                                 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0)),
          order(_mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)) {}

    /// Whether the 32 characters of `in` are all in the alphabet; `high`
    /// gets each one's high half.
    CHAINKIT_AVX2 bool alphabet(__m256i in, __m256i& high) const noexcept {
        high = _mm256_and_si256(_mm256_srli_epi32(in, 4), _mm256_set1_epi8(0x0f));
        const __m256i bad =
            _mm256_shuffle_epi8(badByLow, _mm256_and_si256(in, _mm256_set1_epi8(0x0f)));
        return _mm256_testz_si256(bad, _mm256_shuffle_epi8(classByHigh, high));
    }
    CHAINKIT_AVX2 __m256i bytes(__m256i in, __m256i high) const noexcept {
        const __m256i idx = _mm256_add_epi8(_mm256_cmpeq_epi8(in, _mm256_set1_epi8('/')), high);
        const __m256i sixBits = _mm256_add_epi8(in, _mm256_shuffle_epi8(shift, idx));
        const __m256i merged =
            _mm256_madd_epi16(_mm256_maddubs_epi16(sixBits, _mm256_set1_epi32(0x01400140)),
                              _mm256_set1_epi32(0x00011000));  // a * 64 + b, then ab * 4096 + cd
        return _mm256_shuffle_epi8(merged, order);
    }

    __m256i badByLow, classByHigh, shift, order;
};

/// 32 characters to 24 bytes a step while every character is in the alphabet
/// and `room` bytes of output are left for the 32-byte store. Stops with 48
/// characters left, so the final group is left to the careful loop.
/// Returns the new `si` and `n` (see `Progress`).
template <bool store>
__attribute__((target("avx2"))) Progress bulkAvx2(const unsigned char* src, std::size_t len,
                                                  std::size_t si, std::uint8_t* dst, std::size_t n,
                                                  std::size_t room) noexcept {
    const Avx2Step step;
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    // As many steps as both the text and the room allow, counted once.
    const std::size_t byText = len - si >= 48 ? (len - si - 16) / 32 : 0;
    const std::size_t byRoom = room - n >= 32 ? (room - n - 8) / 24 : 0;
    for (std::size_t steps = byText < byRoom ? byText : byRoom; steps != 0; --steps) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + si));
        __m256i high;
        if (!step.alphabet(in, high)) break;
        if constexpr (store) {
            const __m256i packed = _mm256_permutevar8x32_epi32(step.bytes(in, high), lanes);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + n), packed);
        }
        si += 32;
        n += 24;
    }
    return {si, n};
}

/// 32 characters to the 48 hex digits of their 24 bytes a step, in
/// registers: each lane's 12 bytes split into nibbles, interleaved in digit
/// order and looked up. Stops before a step that holds anything but
/// alphabet characters, or whose digits pass `room`.
__attribute__((target("avx2"))) std::size_t hexAvx2(const unsigned char* src, std::size_t len,
                                                    char* out, std::size_t room) noexcept {
    const Avx2Step step;
    const __m256i low4 = _mm256_set1_epi8(0x0f);
    const __m256i digits = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                                            'b', 'c', 'd', 'e', 'f', '0', '1', '2', '3', '4', '5',
                                            '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
    // The digits of 16 bytes from a register whose lanes hold 8 of them
    // each, first lane first, in its low half (`unpacklo`) or high (`unpackhi`).
    const auto digitsLow = [&](__m256i hi, __m256i lo) __attribute__((target("avx2"))) {
        return _mm256_shuffle_epi8(digits, _mm256_unpacklo_epi8(hi, lo));
    };
    const auto digitsHigh = [&](__m256i hi, __m256i lo) __attribute__((target("avx2"))) {
        return _mm256_shuffle_epi8(digits, _mm256_unpackhi_epi8(hi, lo));
    };
    // 64 characters a step, 48 bytes, as dwords: A0-A2 and A4-A6 of the first
    // 32, B0-B2 and B4-B6 of the next. Moved across lanes so that each 32
    // digits come from one unpack: bytes 0-7 and 16-23 in the first lane,
    // 8-15 and 24-31 in the second, then 32-39 and 40-47.
    // (The second permute serves both: its dwords 6 and 7 go to the first
    // 32 bytes, the unpack of the last 16 reads only 0, 1, 4 and 5.)
    const __m256i fromA = _mm256_setr_epi32(0, 1, 5, 6, 2, 4, 0, 0);
    const __m256i fromB = _mm256_setr_epi32(2, 4, 0, 0, 5, 6, 0, 1);
    std::size_t si = 0, o = 0;
    for (; len - si >= 64 && room - o >= 96; si += 64, o += 96) {
        _mm_prefetch(reinterpret_cast<const char*>(src + si) + 4096, _MM_HINT_T0);
        const __m256i inA = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + si));
        const __m256i inB = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + si + 32));
        __m256i highA, highB;
        if (!step.alphabet(inA, highA) || !step.alphabet(inB, highB)) break;
        const __m256i a = step.bytes(inA, highA), b = step.bytes(inB, highB);
        const __m256i last = _mm256_permutevar8x32_epi32(b, fromB);
        const __m256i first = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(a, fromA), last, 0xc0);
        const __m256i hiF = _mm256_and_si256(_mm256_srli_epi16(first, 4), low4);
        const __m256i loF = _mm256_and_si256(first, low4);
        const __m256i hiL = _mm256_and_si256(_mm256_srli_epi16(last, 4), low4);
        const __m256i loL = _mm256_and_si256(last, low4);
        char* const d = out + o;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), digitsLow(hiF, loF));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), digitsHigh(hiF, loF));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 64), digitsLow(hiL, loL));
    }
    for (; len - si >= 32 && room - o >= 48; si += 32, o += 48) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + si));
        __m256i high;
        if (!step.alphabet(in, high)) break;
        const __m256i bytes = step.bytes(in, high);  // 12 a lane
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low4);
        const __m256i lo = _mm256_and_si256(bytes, low4);
        // Per lane: the digits of its bytes 0-7, then of 8-11 in the low half.
        const __m256i a = _mm256_shuffle_epi8(digits, _mm256_unpacklo_epi8(hi, lo));
        const __m256i b = _mm256_shuffle_epi8(digits, _mm256_unpackhi_epi8(hi, lo));
        char* const d = out + o;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(a));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16), _mm256_castsi256_si128(b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 24), _mm256_extracti128_si256(a, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 40), _mm256_extracti128_si256(b, 1));
    }
    return si;
}
#undef CHAINKIT_AVX2

#define CHAINKIT_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))
/// The AVX-512 step's tables: each character's value from a 128-entry byte
/// permute (0x80 for a character outside the alphabet, which also shows in a
/// character from 0x80 up), and the order that packs 48 decoded bytes.
struct Avx512Tables {
    __m512i low, high, pack;
};
CHAINKIT_AVX512 __attribute__((always_inline)) inline Avx512Tables avx512Tables() noexcept {
    alignas(64) static constexpr auto table = [] {
        std::array<std::uint8_t, 128> t{};
        for (std::size_t c = 0; c < t.size(); ++c) t[c] = values[c] == invalid ? 0x80 : values[c];
        return t;
    }();
    alignas(64) static constexpr auto order = [] {
        std::array<std::uint8_t, 64> t{};
        for (std::size_t i = 0; i < 48; ++i)
            t[i] = static_cast<std::uint8_t>(i / 3 * 4 + 2 - i % 3);
        return t;
    }();
    return {_mm512_load_si512(table.data()), _mm512_load_si512(table.data() + 64),
            _mm512_load_si512(order.data())};
}

/// 64 six-bit values to the 48 bytes they spell, in order, in the low lanes.
CHAINKIT_AVX512 __attribute__((always_inline)) inline __m512i pack48(__m512i sixBits,
                                                                     __m512i order) noexcept {
    const __m512i pairs = _mm512_set1_epi32(0x01400140);  // a * 64 + b
    const __m512i quads = _mm512_set1_epi32(0x00011000);  // ab * 4096 + cd
    const __m512i merged = _mm512_madd_epi16(_mm512_maddubs_epi16(sixBits, pairs), quads);
    // (the zero-masking form: g++ 12's plain one warns on its own header)
    return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, order, merged);
}

/// 64 characters to 48 bytes a step, the same way with wider registers, while
/// 64 characters are left and `room` is kept for the 64-byte store.
template <bool store>
CHAINKIT_AVX512 Progress bulkAvx512(const unsigned char* src, std::size_t len, std::size_t si,
                                    std::uint8_t* dst, std::size_t n, std::size_t room) noexcept {
    const Avx512Tables t = avx512Tables();
    const std::size_t byText = (len - si) / 64;
    const std::size_t byRoom = room - n >= 64 ? (room - n - 16) / 48 : 0;
    for (std::size_t steps = byText < byRoom ? byText : byRoom; steps != 0; --steps) {
        const __m512i in = _mm512_loadu_si512(src + si);
        const __m512i sixBits = _mm512_permutex2var_epi8(t.low, in, t.high);
        if (_mm512_movepi8_mask(_mm512_or_si512(in, sixBits)) != 0) break;
        if constexpr (store) _mm512_storeu_si512(dst + n, pack48(sixBits, t.pack));
        si += 64;
        n += 48;
    }
    return {si, n};
}

/// What the bulk steps leave, up to 64 characters: every whole group of
/// alphabet characters before the first other one, in one step that loads
/// and stores under masks, so it reads nothing past the text and writes
/// nothing past the groups. The rest (padding, a line break, a bad or
/// unfinished group) is left to the careful loop, whose three bytes of room
/// the step keeps: it runs only where 48 bytes and those three are left.
template <bool store>
CHAINKIT_AVX512 Progress tailAvx512(const unsigned char* src, std::size_t len, std::size_t si,
                                    std::uint8_t* dst, std::size_t n, std::size_t room) noexcept {
    if (len - si < 4 || room - n < 48 + 3) return {si, n};
    const std::size_t k = len - si < 64 ? len - si : 64;
    const __mmask64 live = ~std::uint64_t{0} >> (64 - k);
    const Avx512Tables t = avx512Tables();
    const __m512i in = _mm512_maskz_loadu_epi8(live, src + si);
    const __m512i sixBits = _mm512_permutex2var_epi8(t.low, in, t.high);
    const std::uint64_t bad = _mm512_movepi8_mask(_mm512_or_si512(in, sixBits)) | ~live;
    const std::size_t groups = static_cast<std::size_t>(std::countr_zero(bad)) / 4;
    if (groups == 0) return {si, n};
    const __mmask64 out = ~std::uint64_t{0} >> (64 - 3 * groups);
    if constexpr (store) _mm512_mask_storeu_epi8(dst + n, out, pack48(sixBits, t.pack));
    return {si + 4 * groups, n + 3 * groups};
}
/// 64 characters to the 96 hex digits of their 48 bytes a step, in
/// registers: each group's 24 bits from two multiply-adds, the groups that
/// each 8 digits come from moved into their 64-bit lane by one dword
/// permute, the digits' nibbles picked out of it by one multishift (each
/// byte 8 bits from any place of its lane; the 4 above the nibble are
/// ignored by the lookup, whose table repeats every 16) and looked up.
/// Stops before a step that holds anything but alphabet characters, or
/// whose digits pass `room`.
CHAINKIT_AVX512 std::size_t hexAvx512(const unsigned char* src, std::size_t len, char* out,
                                      std::size_t room) noexcept {
    const Avx512Tables t = avx512Tables();
    // 24 digits are four groups, in three lanes: the first group's six and
    // the second's first two; the second's last four and the third's first
    // four; the third's last two and the fourth's six. Groups by dword.
    alignas(64) static constexpr std::uint32_t groupsA[16] = {0, 1, 1, 2, 2, 3, 4, 5,
                                                              5, 6, 6, 7, 8, 9, 9, 10};
    alignas(64) static constexpr std::uint32_t groupsB[16] = {10, 11, 12, 13, 13, 14, 14, 15,
                                                              0,  0,  0,  0,  0,  0,  0,  0};
    // Where each digit's nibble starts in its lane (the low group's bits at
    // 0, the high one's at 32), for the three kinds of lane above.
    constexpr std::uint64_t first = 0x3034000408'0c1014ULL, second = 0x28'2c'30'34'00'04'08'0cULL,
                            third = 0x2024282c3034'0004ULL;
    const __m512i shiftsA =
        _mm512_setr_epi64(first, second, third, first, second, third, first, second);
    const __m512i shiftsB = _mm512_setr_epi64(third, first, second, third, 0, 0, 0, 0);
    alignas(64) static constexpr auto digits = [] {
        std::array<char, 64> d{};
        for (std::size_t j = 0; j < 64; ++j) d[j] = "0123456789abcdef"[j % 16];
        return d;
    }();
    const __m512i laneA = _mm512_load_si512(groupsA);
    const __m512i laneB = _mm512_load_si512(groupsB);
    const __m512i table = _mm512_load_si512(digits.data());
    const __m512i pairs = _mm512_set1_epi32(0x01400140);  // a * 64 + b
    const __m512i quads = _mm512_set1_epi32(0x00011000);  // ab * 4096 + cd
    const __mmask64 all = ~__mmask64{0};                  // the zero-masking forms, as in pack48
    std::size_t si = 0, o = 0;
    for (; len - si >= 64 && room - o >= 96; si += 64, o += 96) {
        _mm_prefetch(reinterpret_cast<const char*>(src + si) + 4096, _MM_HINT_T0);
        const __m512i in = _mm512_loadu_si512(src + si);
        const __m512i sixBits = _mm512_permutex2var_epi8(t.low, in, t.high);
        if (_mm512_movepi8_mask(_mm512_or_si512(in, sixBits)) != 0) break;
        const __m512i groups = _mm512_madd_epi16(_mm512_maddubs_epi16(sixBits, pairs), quads);
        const __m512i a = _mm512_maskz_multishift_epi64_epi8(
            all, shiftsA, _mm512_maskz_permutexvar_epi32(0xffff, laneA, groups));
        const __m512i b = _mm512_maskz_multishift_epi64_epi8(
            all, shiftsB, _mm512_maskz_permutexvar_epi32(0xffff, laneB, groups));
        _mm512_storeu_si512(out + o, _mm512_maskz_permutexvar_epi8(all, a, table));
        _mm512_mask_storeu_epi8(out + o + 64, __mmask64{0xffffffff},
                                _mm512_maskz_permutexvar_epi8(all, b, table));
    }
    return si;
}
#undef CHAINKIT_AVX512
#endif

#ifdef CHAINKIT_BASE64_SSE2
/// The x86-64 baseline's step on 16 characters, which has no byte shuffle:
/// each character's class by range compares (signed, after moving the range
/// to the bottom), its value by the class's offset added; then the 6-bit
/// values packed by shifts and one multiply-add, each group's three bytes put
/// in order by shifts on its 32-bit lane, and the two groups of each 64-bit
/// half moved together: six bytes in order at the bottom of each half.
struct Sse2Step {
    /// The 6-bit values of the 16 characters `in`; `bad` gets 0xff or'ed
    /// into each byte that is no alphabet character (every class's offset is
    /// nonzero, so none is an offset of zero).
    static __m128i values(__m128i in, __m128i& bad) noexcept {
        const auto range = [in](char first, int n, int offset) {
            const __m128i moved = _mm_add_epi8(in, _mm_set1_epi8(static_cast<char>(0x80 - first)));
            const __m128i is = _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-128 + n)));
            return _mm_and_si128(is, _mm_set1_epi8(static_cast<char>(offset)));
        };
        const auto one = [in](char c, int offset) {
            return _mm_and_si128(_mm_cmpeq_epi8(in, _mm_set1_epi8(c)),
                                 _mm_set1_epi8(static_cast<char>(offset)));
        };
        const __m128i offset =
            _mm_or_si128(_mm_or_si128(_mm_or_si128(range('A', 26, -65), range('a', 26, -71)),
                                      _mm_or_si128(range('0', 10, 4), one('+', 19))),
                         one('/', 16));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(offset, _mm_setzero_si128()));
        return _mm_add_epi8(in, offset);
    }
    /// 16 six-bit values to their 12 bytes, six in order at the bottom of
    /// each 64-bit half, the top two bytes of each half zero.
    static __m128i bytes(__m128i six) noexcept {
        // a * 64 + b in each 16-bit lane, then ab * 4096 + cd in each 32-bit one.
        const __m128i pairs = _mm_or_si128(
            _mm_slli_epi16(_mm_and_si128(six, _mm_set1_epi16(0xff)), 6), _mm_srli_epi16(six, 8));
        const __m128i w = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        // Bytes 2, 1, 0 of each group's 24 bits to places 0, 1, 2 of its lane.
        const __m128i ordered = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(_mm_slli_epi32(w, 16), _mm_set1_epi32(0x00ff0000)),
                         _mm_and_si128(w, _mm_set1_epi32(0x0000ff00))),
            _mm_srli_epi32(w, 16));
        // The odd lane's three bytes next to the even one's.
        const __m128i even = _mm_set1_epi64x(0xffffffff);
        return _mm_or_si128(_mm_and_si128(ordered, even),
                            _mm_srli_epi64(_mm_andnot_si128(even, ordered), 8));
    }
};

/// 16 characters to 12 bytes a step while every character is in the
/// alphabet and `room` is kept for the two 8-byte stores (two bytes past
/// the step's). Leaves 16 characters at least, so the final group is left
/// to the careful loop. Returns the new `si` and `n` (see `Progress`).
template <bool store>
Progress bulkSse2(const unsigned char* src, std::size_t len, std::size_t si, std::uint8_t* dst,
                  std::size_t n, std::size_t room) noexcept {
    const std::size_t byText = len - si >= 32 ? (len - si - 16) / 16 : 0;
    const std::size_t byRoom = room - n >= 16 ? (room - n - 4) / 12 : 0;
    for (std::size_t steps = byText < byRoom ? byText : byRoom; steps != 0; --steps) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + si));
        __m128i bad = _mm_setzero_si128();
        const __m128i six = Sse2Step::values(in, bad);
        if (_mm_movemask_epi8(bad) != 0) break;
        if constexpr (store) {
            const __m128i b = Sse2Step::bytes(six);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + n), b);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + n + 6), _mm_unpackhi_epi64(b, b));
        }
        si += 16;
        n += 12;
    }
    return {si, n};
}

#endif

/// The three hex digits of each 12-bit value, first one in the low byte.
constexpr auto hexTriples = [] {
    std::array<std::uint32_t, 4096> t{};
    constexpr std::string_view digits = "0123456789abcdef";
    for (std::uint32_t v = 0; v < t.size(); ++v)
        t[v] = static_cast<std::uint32_t>(static_cast<unsigned char>(digits[v >> 8])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(digits[(v >> 4) & 15])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(digits[v & 15])) << 16;
    return t;
}();

/// The digits of each pair of characters: the three hex digits of the 12
/// bits it spells, first one in the low byte, the top byte 0, indexed by the
/// pair read as a little-endian 16-bit word; 0x80808080 for a pair with a
/// character outside the alphabet, whose bit 7 no digit has, so that a fault
/// shows in the OR of any digits it is stored with. 256 KiB, of which a run
/// touches what the alphabet reaches: 6 cache lines in each of 64 rows of
/// 1 KiB.
constexpr auto pairDigits = [] {
    std::array<std::uint32_t, 65536> t{};
    t.fill(0x80808080u);
    for (const char a : alphabet)
        for (const char b : alphabet)
            t[static_cast<unsigned char>(a) | std::size_t{static_cast<unsigned char>(b)} << 8] =
                hexTriples[std::size_t{values[static_cast<unsigned char>(a)]} << 6 |
                           values[static_cast<unsigned char>(b)]];
    return t;
}();

/// The scalar step of `base64ToHex`, for every CPU without a vector one: 16
/// characters a step as eight pairs, each pair's three digits from one
/// lookup, two pairs' six in one 8-byte store whose last two bytes the next
/// one overwrites (so a step keeps two bytes of room past its digits). A
/// fault in the step shows in bit 7 of the digits' OR, one OR for six
/// digits; the text is prefetched a page ahead. Then single groups, two
/// lookups of twelve bits each.
std::size_t hexScalar(const unsigned char* src, std::size_t len, char* out,
                      std::size_t room) noexcept {
    if constexpr (std::endian::native != std::endian::little) return 0;
    std::size_t si = 0, o = 0;
    // The six digits of the group at `s` into `d`, 8 bytes stored; true
    // where a character is outside the alphabet.
    const auto six = [](const unsigned char* s, char* d) {
        std::uint16_t first, second;
        std::memcpy(&first, s, 2);
        std::memcpy(&second, s + 2, 2);
        const std::uint64_t digits = pairDigits[first] | std::uint64_t{pairDigits[second]} << 24;
        std::memcpy(d, &digits, 8);
        return digits;
    };
    constexpr std::uint64_t faults = 0x0000808080808080;
    // 64 characters a step, then 16: fewer instructions a step for the loop.
    for (; len - si >= 64 && room - o >= 98; si += 64, o += 96) {
#ifdef CHAINKIT_BASE64_SSE2  // x86-64: prefetch is there
        _mm_prefetch(reinterpret_cast<const char*>(src + si) + 4096, _MM_HINT_T0);
#endif
        std::uint64_t bad = 0;
        for (std::size_t k = 0; k < 16; ++k) bad |= six(src + si + 4 * k, out + o + 6 * k);
        if ((bad & faults) != 0) break;
    }
    for (; len - si >= 16 && room - o >= 26; si += 16, o += 24) {
        std::uint64_t bad = 0;
        for (std::size_t k = 0; k < 4; ++k) bad |= six(src + si + 4 * k, out + o + 6 * k);
        if ((bad & faults) != 0) break;
    }
    const auto put = [](std::uint32_t g, char* d) {
        const std::uint32_t v = __builtin_bswap32(g) >> 8;  // the three bytes, first on top
        std::memcpy(d, &hexTriples[v >> 12], 4);
        std::memcpy(d + 3, &hexTriples[v & 0xfff], 4);
    };
    for (; len - si >= 4 && room - o >= 7; si += 4, o += 6) {
        const std::uint32_t g = group(src + si);
        if (g & badBit) break;
        put(g, out + o);
    }
    return si;
}

/// Every whole group of alphabet characters from `si` on, the widest steps
/// first, while `room` lasts; the groups that need care (padding, a line
/// break, a bad character, a group cut by the text's end) are left.
template <bool store>
Progress wholeGroups(const unsigned char* src, std::size_t len, std::size_t si, std::uint8_t* dst,
                     std::size_t n, std::size_t room, Steps width) noexcept {
#ifdef CHAINKIT_BASE64_AVX2
    if (width >= Steps::avx512) {
        Progress at = bulkAvx512<store>(src, len, si, dst, n, room);
        at = tailAvx512<store>(src, len, at.si, dst, at.n, room);
        si = at.si;
        n = at.n;
    } else if (width >= Steps::avx2) {
        const Progress at = bulkAvx2<store>(src, len, si, dst, n, room);
        si = at.si;
        n = at.n;
    }
#endif
#ifdef CHAINKIT_BASE64_SSE2
    if (width == Steps::base) {
        const Progress at = bulkSse2<store>(src, len, si, dst, n, room);
        si = at.si;
        n = at.n;
    }
#endif
    (void)width;
    // Four groups at a time; each store writes one byte of slack that the
    // next group overwrites.
    if constexpr (std::endian::native == std::endian::little) {
        while (len - si >= 16 && room - n >= 16) {
            const std::uint32_t a = group(src + si), b = group(src + si + 4),
                                c = group(src + si + 8), d = group(src + si + 12);
            if ((a | b | c | d) & badBit) break;
            if constexpr (store) {
                std::memcpy(dst + n, &a, 4);
                std::memcpy(dst + n + 3, &b, 4);
                std::memcpy(dst + n + 6, &c, 4);
                std::memcpy(dst + n + 9, &d, 4);
            }
            si += 16;
            n += 12;
        }
    }
    // One by one, so that only the groups that need care are left.
    for (; len - si >= 4 && room - n >= 6; si += 4, n += 3) {
        const std::uint32_t g = group(src + si);
        if (g & badBit) break;
        if constexpr (store) {
            dst[n] = static_cast<std::uint8_t>(g);
            dst[n + 1] = static_cast<std::uint8_t>(g >> 8);
            dst[n + 2] = static_cast<std::uint8_t>(g >> 16);
        }
    }
    return {si, n};
}

/// A chunk on the stack that the decoder fills; `flush(n)` hands its first
/// `n` bytes on (false: stop decoding, the rest is not wanted), and the chunk
/// is empty again. `store` false: only the text is checked, and the bulk
/// steps write nothing.
class Chunk {
public:
    std::uint8_t* data() noexcept { return buf_.data(); }
    static constexpr std::size_t room = detail::base64Chunk;

private:
    std::array<std::uint8_t, room> buf_;  // left unset: only written bytes are read
};

/// Bytes appended to storage reserved once, so the vector's bytes are written
/// once and never zero-filled first.
class VectorSink : public Chunk {
public:
    static constexpr bool store = true;
    explicit VectorSink(std::vector<std::uint8_t>& v) noexcept : v_(v) {}
    bool flush(std::size_t n) {
        v_.insert(v_.end(), data(), data() + n);
        return true;
    }

private:
    std::vector<std::uint8_t>& v_;
};

/// Bytes handed to a callback.
class CallbackSink : public Chunk {
public:
    static constexpr bool store = true;
    CallbackSink(detail::Base64Chunks fn, void* context) noexcept : fn_(fn), context_(context) {}
    bool flush(std::size_t n) { return n == 0 || fn_(context_, data(), n); }

private:
    detail::Base64Chunks fn_;
    void* context_;
};

/// Bytes counted only.
class CountSink : public Chunk {
public:
    static constexpr bool store = false;
    bool flush(std::size_t n) noexcept {
        size += n;
        return true;
    }
    std::size_t size = 0;
};

/// Decodes src into `out` chunk by chunk; returns whether it decoded (or
/// the sink stopped it) and, if not, where the text went wrong; and whether
/// the text had line breaks.
struct Result {
    bool ok;
    std::size_t offset;
    bool lineBreaks = false;
};
template <class Sink>
Result decode(const unsigned char* src, std::size_t len, Sink& out, Steps width) {
    std::uint8_t* const dst = out.data();
    constexpr std::size_t room = Sink::room;
    constexpr bool store = Sink::store;
    std::size_t si = 0, n = 0;
    bool lineBreaks = false;
    for (;;) {
        // Room for the bulk steps below, and always for the careful group.
        if (room - n < 64) {
            if (!out.flush(n)) return {true, 0, lineBreaks};
            n = 0;
        }
        const Progress at = wholeGroups<store>(src, len, si, dst, n, room, width);
        si = at.si;
        n = at.n;
        // One group at a time, with every rule.
        std::uint8_t v[4];
        std::size_t j = 0, start = si;
        while (j < 4) {
            if (si == len) {
                if (j == 0) {
                    out.flush(n);
                    return {true, 0, lineBreaks};
                }
                return {false, start};
            }
            const unsigned char c = src[si++];
            if (values[c] != invalid) {
                if (j == 0) start = si - 1;
                v[j++] = values[c];
                continue;
            }
            if (isNewline(c)) {
                lineBreaks = true;
                continue;
            }
            if (c != '=' || j < 2) return {false, si - 1};
            const auto skipLineBreaks = [&] {
                for (; si != len && isNewline(src[si]); ++si) lineBreaks = true;
            };
            if (j == 2) {  // "==" is due
                skipLineBreaks();
                if (si == len) return {false, len};
                if (src[si] != '=') return {false, si};
                ++si;
            }
            skipLineBreaks();
            if (si != len) return {false, si};
            break;
        }
        const std::uint32_t w = std::uint32_t{v[0]} << 18 | std::uint32_t{v[1]} << 12 |
                                (j > 2 ? std::uint32_t{v[2]} << 6 : 0) |
                                (j > 3 ? std::uint32_t{v[3]} : 0);
        dst[n++] = static_cast<std::uint8_t>(w >> 16);
        if (j > 2) dst[n++] = static_cast<std::uint8_t>(w >> 8);
        if (j > 3) dst[n++] = static_cast<std::uint8_t>(w);
        if (j < 4) {
            out.flush(n);
            return {true, 0, lineBreaks};
        }
    }
}

/// `decode` for text that comes in pieces (a string's escapes resolved a
/// piece at a time): the same bytes in the same chunks, the same offsets,
/// counted through the whole text. Whole groups of alphabet characters take
/// the same steps as there; a group cut by a piece's end, line breaks and
/// padding go one character at a time.
template <class Sink>
class Stream {
public:
    Stream(Sink& out, Steps width) noexcept : out_(out), width_(width) {}

    /// The next piece; false once the text is known bad or the sink stopped.
    bool feed(const unsigned char* src, std::size_t len) {
        std::uint8_t* const dst = out_.data();
        constexpr std::size_t room = Sink::room;
        constexpr bool store = Sink::store;
        std::size_t si = 0;
        while (si < len) {
            if (phase_ != groups) {
                // After "=": line breaks, and the second "=" where one is due.
                const unsigned char c = src[si++];
                if (isNewline(c)) {
                    lineBreaks_ = true;
                } else if (phase_ == secondPad && c == '=') {
                    phase_ = padded;
                } else {
                    return fail(base_ + si - 1);
                }
                continue;
            }
            if (room - n_ < 64) {
                if (!out_.flush(n_)) return stop();
                n_ = 0;
            }
            if (j_ == 0) {
                const Progress at = wholeGroups<store>(src, len, si, dst, n_, room, width_);
                si = at.si;
                n_ = at.n;
                if (si == len) break;
            }
            const unsigned char c = src[si++];
            if (values[c] != invalid) {
                if (j_ == 0) start_ = base_ + si - 1;
                v_[j_++] = values[c];
                if (j_ == 4) put(dst);
                continue;
            }
            if (isNewline(c)) {
                lineBreaks_ = true;
                continue;
            }
            if (c != '=' || j_ < 2) return fail(base_ + si - 1);
            phase_ = j_ == 2 ? secondPad : padded;
            put(dst);
        }
        base_ += len;
        return true;
    }

    /// The end of the text: whether it decoded (or the sink stopped it).
    Result finish() {
        if (done_) return {ok_, offset_, lineBreaks_};
        if (phase_ == secondPad) return {false, base_};  // "==" is due
        if (phase_ == groups && j_ != 0) return {false, start_};
        out_.flush(n_);
        return {true, 0, lineBreaks_};
    }

private:
    /// The group in `v_` (two to four characters) into the chunk.
    void put(std::uint8_t* dst) noexcept {
        const std::uint32_t w = std::uint32_t{v_[0]} << 18 | std::uint32_t{v_[1]} << 12 |
                                (j_ > 2 ? std::uint32_t{v_[2]} << 6 : 0) |
                                (j_ > 3 ? std::uint32_t{v_[3]} : 0);
        if constexpr (Sink::store) {
            dst[n_] = static_cast<std::uint8_t>(w >> 16);
            if (j_ > 2) dst[n_ + 1] = static_cast<std::uint8_t>(w >> 8);
            if (j_ > 3) dst[n_ + 2] = static_cast<std::uint8_t>(w);
        }
        n_ += j_ - 1;
        j_ = 0;
    }
    bool fail(std::size_t offset) noexcept {
        done_ = true;
        offset_ = offset;
        return false;
    }
    bool stop() noexcept {
        done_ = ok_ = true;
        return false;
    }

    enum Phase : std::uint8_t { groups, secondPad, padded };
    Sink& out_;
    Steps width_;
    std::size_t n_ = 0;      ///< bytes in the sink's chunk
    std::size_t base_ = 0;   ///< offset of the next piece in the whole text
    std::size_t start_ = 0;  ///< offset of the group in `v_`
    std::uint8_t v_[4] = {};
    std::size_t j_ = 0;  ///< characters in `v_`
    Phase phase_ = groups;
    bool lineBreaks_ = false;
    bool done_ = false, ok_ = false;
    std::size_t offset_ = 0;
};

/// Where a piece of string content that begins at `from` may end, at about
/// `want` bytes: never inside an escape (a surrogate pair kept whole) or a
/// UTF-8 sequence, so each piece resolves to what it does within the whole.
/// Safe on content that changed since it was checked.
std::size_t pieceEnd(std::string_view content, std::size_t from, std::size_t want) noexcept {
    const std::size_t size = content.size();
    if (size - from <= want) return size;
    std::size_t end = from + want;
    const char* const s = content.data();
    for (std::size_t at = from; at < end;) {
        const void* b = std::memchr(s + at, '\\', end - at);
        if (b == nullptr) break;
        at = static_cast<std::size_t>(static_cast<const char*>(b) - s);
        std::size_t n = 2;
        if (at + 1 < size && s[at + 1] == 'u') {
            n = 6;
            // A high surrogate's partner, if any, goes with it.
            if (at + 12 <= size && (s[at + 2] == 'd' || s[at + 2] == 'D') && s[at + 6] == '\\' &&
                s[at + 7] == 'u')
                n = 12;
        }
        at += n;
        if (at > end) end = std::min(at, size);
    }
    while (end < size && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    return end;
}

/// Feeds the content's text, escapes resolved, to `stream` a piece at a time
/// through one small buffer.
template <class Sink>
Result streamUnquoted(std::string_view content, Stream<Sink>& stream, std::size_t piece) {
    std::string buf;
    buf.reserve(3 * piece + 16);  // a byte that is no UTF-8 becomes three
    for (std::size_t at = 0; at < content.size();) {
        const std::size_t end = pieceEnd(content, at, piece);
        buf.clear();
        detail::appendUnquoted(content.substr(at, end - at), buf);
        at = end;
        if (!stream.feed(reinterpret_cast<const unsigned char*>(buf.data()), buf.size())) break;
    }
    return stream.finish();
}

}  // namespace

std::string CorruptInputError::Error() const {
    return "illegal base64 data at input byte " + std::to_string(Offset);
}

Error DecodeBase64(std::string_view text, std::vector<std::uint8_t>& out) {
    return detail::decodeBase64(text, out, cpu::widest());
}

Error detail::decodeBase64(std::string_view text, std::vector<std::uint8_t>& out,
                           cpu::Width width) {
    // A vector of its own, so that `out` is kept on error.
    std::vector<std::uint8_t> buf;
    buf.reserve(text.size() / 4 * 3);
    VectorSink sink(buf);
    const auto r = decode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sink,
                          stepsOf(width));
    if (!r.ok) return Error::make<CorruptInputError>(r.offset);
    out = std::move(buf);
    return {};
}

Error detail::decodeBase64Scalar(std::string_view text, std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> buf;
    buf.reserve(text.size() / 4 * 3);
    VectorSink sink(buf);
    const auto r = decode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sink,
                          Steps::scalar);
    if (!r.ok) return Error::make<CorruptInputError>(r.offset);
    out = std::move(buf);
    return {};
}

Base64Check CheckBase64(std::string_view text) noexcept {
    return detail::checkBase64(text, cpu::widest());
}

Base64Check detail::checkBase64(std::string_view text, cpu::Width width) noexcept {
    CountSink sink;
    const auto r = decode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sink,
                          stepsOf(width));
    if (!r.ok) return {false, r.offset, 0, false};
    return {true, 0, sink.size, r.lineBreaks};
}

Error detail::decodeBase64Chunks(std::string_view text, Base64Chunks fn, void* context,
                                 cpu::Width width) {
    CallbackSink sink(fn, context);
    const auto r = decode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sink,
                          stepsOf(width));
    if (!r.ok) return Error::make<CorruptInputError>(r.offset);
    return {};
}

Base64Check detail::checkEscapedBase64(std::string_view content, cpu::Width width,
                                       std::size_t piece) {
    CountSink sink;
    Stream<CountSink> stream(sink, stepsOf(width));
    const Result r = streamUnquoted(content, stream, piece);
    if (!r.ok) return {false, r.offset, 0, false};
    return {true, 0, sink.size, r.lineBreaks};
}

Error detail::decodeEscapedBase64Chunks(std::string_view content, Base64Chunks fn, void* context,
                                        cpu::Width width, std::size_t piece) {
    CallbackSink sink(fn, context);
    Stream<CallbackSink> stream(sink, stepsOf(width));
    const Result r = streamUnquoted(content, stream, piece);
    if (!r.ok) return Error::make<CorruptInputError>(r.offset);
    return {};
}

std::size_t detail::base64ToHex(std::string_view text, char* out, std::size_t room,
                                cpu::Width width) noexcept {
#ifdef CHAINKIT_BASE64_AVX2
    if (width >= cpu::Width::avx512)
        return hexAvx512(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out,
                         room);
    if (width >= cpu::Width::avx2)
        return hexAvx2(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, room);
#else
    (void)width;
#endif
    // The baseline too: SSE2 without a byte shuffle needs about 70
    // instructions for 16 characters' digits, and took 1.7 times as long.
    return hexScalar(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, room);
}

std::string EncodeBase64(std::span<const std::uint8_t> bytes) {
    std::string s(EncodedBase64Size(bytes.size()), '=');
    EncodeBase64To(bytes, s.data());
    return s;
}

char* EncodeBase64To(std::span<const std::uint8_t> bytes, char* out) noexcept {
    const std::uint8_t* in = bytes.data();
    std::size_t left = bytes.size();
    // Two characters per lookup: each 12 bits of input index a pair.
    if constexpr (std::endian::native == std::endian::little) {
        // Six bytes to eight characters a step, from one 8-byte load (so two
        // bytes of slack must follow) and one 8-byte store.
        for (; left >= 8; in += 6, left -= 6, out += 8) {
            std::uint64_t w;
            std::memcpy(&w, in, 8);
            w = __builtin_bswap64(w);  // input bits from the top
            const std::uint64_t c = std::uint64_t{charPairs[(w >> 52) & 0xfff]} |
                                    std::uint64_t{charPairs[(w >> 40) & 0xfff]} << 16 |
                                    std::uint64_t{charPairs[(w >> 28) & 0xfff]} << 32 |
                                    std::uint64_t{charPairs[(w >> 16) & 0xfff]} << 48;
            std::memcpy(out, &c, 8);
        }
    }
    for (; left >= 3; in += 3, left -= 3, out += 4) {
        const std::uint32_t w = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
        out[0] = alphabet[w >> 18];
        out[1] = alphabet[(w >> 12) & 63];
        out[2] = alphabet[(w >> 6) & 63];
        out[3] = alphabet[w & 63];
    }
    if (left != 0) {
        const std::uint32_t w =
            std::uint32_t{in[0]} << 16 | (left == 2 ? std::uint32_t{in[1]} << 8 : 0);
        out[0] = alphabet[w >> 18];
        out[1] = alphabet[(w >> 12) & 63];
        out[2] = left == 2 ? alphabet[(w >> 6) & 63] : '=';
        out[3] = '=';
        out += 4;
    }
    return out;
}

}  // namespace chainkit::json
