#include "chainkit/common/hexutil/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "chainkit/common/hexutil/detail/decode.hpp"
#include "chainkit/common/hexutil/detail/simd.hpp"
#include "chainkit/common/hexutil/hexutil.hpp"

namespace chainkit::hexutil {
namespace {

// Every JSON decoder here: a string, whose content goes to the text decoder,
// whose decode errors become type errors for `typ`.
template <class DecodeText>
Error unmarshalJSONString(const json::Type& typ, std::string_view input, DecodeText&& decode) {
    if (!isString(input)) return errNonString(typ);
    return wrapTypeError(decode(input.substr(1, input.size() - 2)), typ);
}

#if defined(__SSE2__) && defined(__x86_64__)
std::uint64_t load64(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

std::uint64_t load32(const char* p) noexcept {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// Two groups of eight characters (the first in the low byte of each word) to
// the values of the eight digits each spells, `first` in the high half; false
// if any character is no hex digit.
[[gnu::always_inline]] inline bool fold16(std::uint64_t first, std::uint64_t last,
                                          std::uint64_t& out) noexcept {
    __m128i ok;
    const __m128i nib = simd::nibbles(
        _mm_set_epi64x(static_cast<long long>(last), static_cast<long long>(first)), ok);
    if (_mm_movemask_epi8(ok) != 0xffff) return false;
    // The eight bytes the pairs spell, packed into one word.
    const __m128i pairs = simd::pairBytes(nib);
    const auto packed =
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(pairs, pairs)));
    out = __builtin_bswap64(packed);  // the first byte is the most significant
    return true;
}
#endif

// The value of 1 to 16 digits; false at any character that is no hex digit.
[[gnu::always_inline]] inline bool foldDigits(std::string_view raw, std::uint64_t& out) noexcept {
    [[maybe_unused]] const std::size_t n = raw.size();
    [[maybe_unused]] const char* p = raw.data();
#if defined(__SSE2__) && defined(__x86_64__)
    // Loads that stay inside `raw`: the first and the last eight characters
    // (overlapping unless there are sixteen), of which the first n - 8 are the
    // top of the value; below eight, four and four, padded with '0' in front.
    std::uint64_t v;
    if (n >= 8) {
        if (!fold16(load64(p), load64(p + n - 8), v)) return false;
        out = (v >> 32 >> (4 * (16 - n))) << 32 | (v & 0xffffffffu);
        return true;
    }
    if (n >= 4) {
        constexpr std::uint64_t pad = 0x30303030;  // "0000"
        if (!fold16(pad | load32(p) << 32, pad | load32(p + n - 4) << 32, v)) return false;
        out = (v >> 32 >> (4 * (8 - n))) << 16 | (v & 0xffffu);
        return true;
    }
#endif
    // badNibble has bits above the low four, which the digits never set.
    std::uint64_t v2 = 0;
    unsigned seen = 0;
    for (const char c : raw) {
        const std::uint8_t nib = decodeNibble(c);
        seen |= nib;
        v2 = v2 << 4 | (nib & 0xfu);
    }
    if (seen > 0xf) return false;
    out = v2;
    return true;
}

// The quantity text of Uint64, value untouched on error. Plain values out
// (the error null on success), so that the result comes back in registers.
struct uint64Text {
    std::uint64_t value;
    const decError* err;
};
[[gnu::always_inline]] inline uint64Text decodeUint64(std::string_view input) noexcept {
    const auto [raw, err] = scanNumberText(input);
    if (err) return {0, err};
    if (raw.size() > 16) return {0, &ErrUint64Range};
    std::uint64_t v = 0;
    if (!foldDigits(raw, v)) return {0, &ErrSyntax};
    return {v, nullptr};
}

/// The N bytes that exactly 2N digits spell, written to `out` only once every
/// character has been found a digit, so that a failure (`ErrSyntax`) leaves
/// `out` as it was.
template <std::size_t N>
[[gnu::always_inline]] inline Error decodeAside(std::string_view digits,
                                                std::uint8_t* out) noexcept {
#if defined(__SSE2__) && defined(__x86_64__)
    static_assert(N >= 8);
    // Eight pairs a load, the last load overlapping the one before it; kept
    // in registers until all have passed.
    constexpr std::size_t loads = (N + 7) / 8;
    const auto at = [](std::size_t i) { return i + 1 < loads ? 8 * i : N - 8; };
    __m128i bytes[loads];
    __m128i ok = _mm_set1_epi8(-1);
    for (std::size_t i = 0; i < loads; ++i) {
        __m128i good;
        const __m128i nib = simd::nibbles(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(digits.data() + 2 * at(i))), good);
        ok = _mm_and_si128(ok, good);
        bytes[i] = simd::pairBytes(nib);
    }
    if (_mm_movemask_epi8(ok) != 0xffff) return ErrSyntax;
    for (std::size_t i = 0; i < loads; ++i)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + at(i)),
                         _mm_packus_epi16(bytes[i], bytes[i]));
    return {};
#else
    std::array<std::uint8_t, N> aside;
    if (decodePairs(digits, aside).second != pairError::none) return ErrSyntax;
    std::memcpy(out, aside.data(), N);
    return {};
#endif
}

}  // namespace

Error UnmarshalFixedText(std::string_view typname, std::string_view input,
                         std::span<std::uint8_t> out) {
    auto [digits, err] = checkText(input);
    if (err) return err;
    if (digits.size() / 2 != out.size()) {
        return NewError(fmt::format("hex string has length {}, want {} for {}", digits.size(),
                                    out.size() * 2, typname));
    }
    // Decode aside and copy only once every digit has passed, so a failure
    // leaves `out` as it was; hashes and addresses are decoded in registers.
    if (out.size() == 32) return decodeAside<32>(digits, out.data());
    if (out.size() == 20) return decodeAside<20>(digits, out.data());
    std::array<std::uint8_t, 64> small;
    std::vector<std::uint8_t> large;
    std::span<std::uint8_t> aside;
    if (out.size() <= small.size()) {
        aside = {small.data(), out.size()};
    } else {
        large.resize(out.size());
        aside = large;
    }
    if (decodePairs(digits, aside).second != pairError::none) return ErrSyntax;
    std::copy(aside.begin(), aside.end(), out.begin());
    return {};
}

Error UnmarshalFixedJSON(const json::Type& typ, std::string_view input,
                         std::span<std::uint8_t> out) {
    // A quoted "0x" and just the digits `out` takes, as hashes and addresses
    // are written: decoded straight. Anything else, a bad digit included,
    // takes the general path, which finds the exact error.
    if (input.size() == 4 + 2 * out.size() && isString(input) &&
        bytesHave0xPrefix(input.substr(1))) {
        const std::string_view digits = input.substr(3, 2 * out.size());
        if (out.size() == 32 && !decodeAside<32>(digits, out.data())) return {};
        if (out.size() == 20 && !decodeAside<20>(digits, out.data())) return {};
    }
    return unmarshalJSONString(
        typ, input, [&](std::string_view text) { return UnmarshalFixedText(typ.name, text, out); });
}

// ---- Bytes ------------------------------------------------------------------

MarshalResult Bytes::MarshalText() const {
    return Ok(Encode(bytes));
}
std::string Bytes::String() const {
    return Encode(bytes);
}

Error Bytes::UnmarshalText(std::string_view input) {
    auto [digits, err] = checkText(input);
    if (err) return err;
    std::vector<std::uint8_t> dec(digits.size() / 2);
    if (const Error e = mapError(decodePairs(digits, dec).second)) return e;
    bytes = std::move(dec);
    return {};
}

Error Bytes::UnmarshalJSON(std::string_view input) {
    return unmarshalJSONString(bytesT, input, [this](auto t) { return UnmarshalText(t); });
}

// ---- Big --------------------------------------------------------------------

MarshalResult Big::MarshalText() const {
    return Ok(EncodeBig(value));
}
std::string Big::String() const {
    return EncodeBig(value);
}

Error Big::UnmarshalText(std::string_view input) {
    auto [raw, err] = checkNumberText(input);
    if (err) return err;
    if (raw.size() > 64) return ErrBig256Range;
    // All digits are checked before the words are written in place, so that
    // a failure leaves the old value.
    for (const char c : raw) {
        if (decodeNibble(c) == badNibble) return ErrSyntax;
    }
    if (raw.empty()) {
        value = BigInt();
        return {};
    }
    init();
    const auto nib = static_cast<std::size_t>(bigWordNibbles());
    const std::size_t nwords = raw.size() / nib + 1;
    BigInt::Word* words = value.writeWords(nwords);
    std::size_t end = raw.size();
    for (std::size_t i = 0; i < nwords; ++i) {
        const std::size_t start = end > nib ? end - nib : 0;
        BigInt::Word w = 0;
        for (std::size_t j = start; j < end; ++j) w = w << 4 | decodeNibble(raw[j]);
        words[i] = w;
        end = start;
    }
    value.finishWords(nwords);  // drops zero words at the top
    return {};
}

Error Big::UnmarshalJSON(std::string_view input) {
    return unmarshalJSONString(bigT, input, [this](auto t) { return UnmarshalText(t); });
}

// ---- Uint64 -----------------------------------------------------------------

MarshalResult Uint64::MarshalText() const {
    return Ok(EncodeUint64(value));
}
std::string Uint64::String() const {
    return EncodeUint64(value);
}

Error Uint64::UnmarshalText(std::string_view input) {
    const auto [v, err] = decodeUint64(input);
    if (err) return *err;
    value = v;
    return {};
}

Error Uint64::UnmarshalJSON(std::string_view input) {
    return unmarshalJSONString(uint64T, input, [this](auto t) { return UnmarshalText(t); });
}

// ---- Uint -------------------------------------------------------------------

MarshalResult Uint::MarshalText() const {
    return Ok(EncodeUint64(value));
}
std::string Uint::String() const {
    return EncodeUint64(value);
}

Error Uint::UnmarshalText(std::string_view input) {
    const auto [v, err] = decodeUint64(input);
    if (err == &ErrUint64Range) return ErrUintRange;
    if (err) return *err;
    if constexpr (uintBits < 64) {
        if (v > std::numeric_limits<std::size_t>::max()) return ErrUintRange;
    }
    value = static_cast<std::size_t>(v);
    return {};
}

Error Uint::UnmarshalJSON(std::string_view input) {
    return unmarshalJSONString(uintT, input, [this](auto t) { return UnmarshalText(t); });
}

}  // namespace chainkit::hexutil
