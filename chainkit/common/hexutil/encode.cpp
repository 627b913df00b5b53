#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "chainkit/common/hexutil/detail/decode.hpp"
#include "chainkit/common/hexutil/hexutil.hpp"
#include "platform/print/hex.hpp"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace chainkit::hexutil {
namespace {

constexpr std::size_t digitsIn(std::uint64_t w) noexcept {
    return w == 0 ? 1 : (static_cast<std::size_t>(std::bit_width(w)) + 3) / 4;
}

// The low `n` (at most 16) digits of `w`, most significant first, at `out`:
// the bytes of `w` big-endian through the one hex loop, a lone top digit first
// when `n` is odd.
char* hexWord(char* out, std::uint64_t w, std::size_t n) noexcept {
    std::array<std::uint8_t, 8> be;
    for (std::size_t i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(w >> (56 - 8 * i));
    if (n % 2 != 0) *out++ = print::hexDigits[w >> (4 * (n - 1)) & 0xf];
    return print::hexLower(std::span<const std::uint8_t>(be).last(n / 2), out);
}

#if defined(__SSE2__) && defined(__x86_64__)
// Sixteen lowercase digits of `w`, the first character in the low byte: each
// nibble spread to a byte of its own by one unpack, then turned into its
// character with one add, plus the gap from '9' to 'a' where it is above 9.
inline __m128i hex16(std::uint64_t w) noexcept {
    const __m128i mask = _mm_set1_epi8(0x0f);
    const __m128i x = _mm_cvtsi64_si128(static_cast<long long>(__builtin_bswap64(w)));
    const __m128i nib =
        _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(x, 4), mask), _mm_and_si128(x, mask));
    const __m128i gap =
        _mm_and_si128(_mm_cmpgt_epi8(nib, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '9' - 1));
    return _mm_add_epi8(_mm_add_epi8(nib, _mm_set1_epi8('0')), gap);
}
#else
// Eight lowercase digits of the low 32 bits of `w`, the first character in
// the low byte, with no loop and no table: each nibble is spread to a byte of
// its own, then turned into its character with one add, plus the gap from '9'
// to 'a' where it is 10 or more (the add of 6 carries into bit 4 exactly then).
constexpr std::uint64_t hex8(std::uint64_t w) noexcept {
    constexpr auto bytesOf = [](std::uint8_t b) { return 0x0101010101010101ull * b; };
    std::uint64_t v = w & 0xffffffffu;
    v = (v | v << 16) & 0x0000ffff0000ffffull;
    v = (v | v << 8) & 0x00ff00ff00ff00ffull;
    v = (v | v << 4) & bytesOf(0x0f);  // byte k holds nibble k, lowest first
    v = __builtin_bswap64(v);
    const std::uint64_t letter = (v + bytesOf(6)) >> 4 & bytesOf(1);
    return v + bytesOf('0') + letter * ('a' - '9' - 1);
}
static_assert(hex8(0x09afc2b1) == 0x3162326366613930);  // "09afc2b1", first char low

// Stores eight characters, the first from the low byte of `w`.
void put8(char* at, std::uint64_t w) noexcept {
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    std::memcpy(at, &w, 8);
}
#endif

// "0x" and the first `n` digits of `top`, in a string first made `Made` long
// (15 fits the inline buffer): a fixed size keeps its making free of calls.
// The characters go from registers straight into the string; writing a local
// text and copying it stalls on the loads of what was just stored.
template <std::size_t Made>
std::string quantityText(std::uint64_t top, std::size_t n) {
    std::string s(Made, '0');
    char* p = s.data();
    p[1] = 'x';
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128i d = hex16(top);
    if constexpr (Made < 18) {
        const __m128i t = _mm_or_si128(_mm_slli_si128(d, 2), _mm_cvtsi32_si128(0x7830));  // "0x"
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), t);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 7), _mm_srli_si128(t, 7));
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2), d);
    }
#else
    const std::uint64_t high = hex8(top >> 32), low = hex8(top);
    put8(p + 2, high);
    if constexpr (Made < 18) {
        put8(p + 7, high >> 40 | low << 24);  // digits 5 to 12
    } else {
        put8(p + 10, low);
    }
#endif
    s.erase(2 + n);
    return s;
}

// A string of `size` characters whose first ones are `prefix`; the rest is
// overwritten by the caller.
std::string withPrefix(std::string_view prefix, std::size_t size) {
    std::string s(size, '\0');
    prefix.copy(s.data(), prefix.size());
    return s;
}

// Set by init() alone; readers go through bigWordNibbles().
int wordNibbles = 0;

}  // namespace

int bigWordNibbles() noexcept {
    return wordNibbles;
}

int wordNibblesFor(std::size_t words) {
    switch (words) {
        case 1:
            return 16;
        case 2:
            return 8;
        default:
            // The decoder's word arithmetic has no meaning here: stop before
            // anything can decode with it.
            std::fputs("weird big.Word size\n", stderr);
            std::abort();
    }
}

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto probe = BigInt::parse("FFFFFFFFFF", 16);
        wordNibbles = wordNibblesFor(probe ? probe->words().size() : 0);
    });
}

std::string Encode(std::span<const std::uint8_t> b) {
    std::string s = withPrefix("0x", 2 + 2 * b.size());
    print::hexLower(b, s.data() + 2);
    return s;
}

std::string EncodeUint64(std::uint64_t i) {
    const std::size_t n = digitsIn(i);
    const std::uint64_t top = i << (4 * (16 - n));  // the value's own digits first
    return n <= 13 ? quantityText<15>(top, n) : quantityText<18>(top, n);
}

std::string EncodeBig(const BigInt& b) {
    const auto words = b.words();
    if (words.empty()) return "0x0";
    constexpr std::size_t perWord = BigInt::wordBits / 4;
    const std::size_t top = digitsIn(words.back());
    const std::string_view prefix = b.isNeg() ? "-0x" : "0x";
    std::string s = withPrefix(prefix, prefix.size() + top + (words.size() - 1) * perWord);
    char* out = hexWord(s.data() + prefix.size(), words.back(), top);
    for (std::size_t i = words.size() - 1; i-- > 0;) out = hexWord(out, words[i], perWord);
    return s;
}

}  // namespace chainkit::hexutil
