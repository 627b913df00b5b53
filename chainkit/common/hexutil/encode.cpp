#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "chainkit/common/hexutil/hexutil.hpp"
#include "platform/print/hex.hpp"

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

// Stores eight characters, the first from the low byte of `w`.
void put8(char* at, std::uint64_t w) noexcept {
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    std::memcpy(at, &w, 8);
}

// "0x" and the first `n` of the sixteen digits in `high` and `low` (as hex8
// gives them), in a string first made `Made` long: a fixed size keeps its
// making free of calls. The characters go from registers straight into the
// string; writing a local text and copying it stalls on the loads of what was
// just stored.
template <std::size_t Made>
std::string quantityText(std::uint64_t high, std::uint64_t low, std::size_t n) {
    std::string s(Made, '0');
    char* p = s.data();
    p[1] = 'x';
    put8(p + 2, high);
    if constexpr (Made < 18) {
        put8(p + 7, high >> 40 | low << 24);  // digits 5 to 12
    } else {
        put8(p + 10, low);
    }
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

}  // namespace

int bigWordNibbles = 0;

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
        bigWordNibbles = wordNibblesFor(probe ? probe->words().size() : 0);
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
    const std::uint64_t high = hex8(top >> 32), low = hex8(top);
    // Up to 13 digits the text fits the string's inline buffer.
    return n <= 13 ? quantityText<15>(high, low, n) : quantityText<18>(high, low, n);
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
