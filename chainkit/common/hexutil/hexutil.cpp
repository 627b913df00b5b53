#include "chainkit/common/hexutil/hexutil.hpp"

#include "chainkit/common/hexutil/detail/decode.hpp"
#include "chainkit/common/hexutil/detail/simd.hpp"

#include <array>
#include <cstddef>

#include "platform/cpu/cpu.hpp"

namespace chainkit::hexutil {
namespace {

/// "hex number > N bits" for the width of `Uint`, spelled at compile time so
/// the error exists before any code runs.
constexpr auto uintRangeText = [] {
    constexpr std::string_view head = "hex number > ";
    constexpr std::string_view tail = " bits";
    constexpr unsigned bits = uintBits;
    std::array<char, 32> s{};
    std::size_t n = 0;
    for (char c : head) s[n++] = c;
    char digits[4]{};
    int k = 0;
    for (unsigned v = bits; v != 0; v /= 10) digits[k++] = static_cast<char>('0' + v % 10);
    while (k > 0) s[n++] = digits[--k];
    for (char c : tail) s[n++] = c;
    return std::pair{s, n};
}();

}  // namespace

constinit const decError ErrSyntax{"invalid hex string"};
constinit const decError ErrMissingPrefix{"hex string without 0x prefix"};
constinit const decError ErrOddLength{"hex string of odd length"};
constinit const decError ErrEmptyNumber{"hex string \"0x\""};
constinit const decError ErrLeadingZero{"hex number with leading zero digits"};
constinit const decError ErrUint64Range{"hex number > 64 bits"};
constinit const decError ErrUintRange{
    std::string_view(uintRangeText.first.data(), uintRangeText.second)};
constinit const decError ErrBig256Range{"hex number > 256 bits"};

std::pair<std::string_view, Error> checkText(std::string_view input) noexcept {
    if (input.empty()) return {};
    if (!bytesHave0xPrefix(input)) return Fail{ErrMissingPrefix};
    input.remove_prefix(2);
    if (input.size() % 2 != 0) return Fail{ErrOddLength};
    return Ok(input);
}

std::pair<std::string_view, Error> checkNumberText(std::string_view input) noexcept {
    const auto [digits, err] = scanNumberText(input);
    if (err) return Fail{*err};
    return Ok(digits);
}

#if defined(__x86_64__)
namespace {

/// 32 digits to 16 bytes, one pair per 16-bit lane; `ok` gets all ones where
/// a byte is a digit of either kind.
__attribute__((target("avx2"), always_inline)) inline __m256i digits32(const char* at,
                                                                       __m256i& ok) noexcept {
    const __m256i weights = _mm256_set1_epi16(0x0110);  // high digit x16, low digit x1
    const __m256i v = simd::nibbles(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), ok);
    return _mm256_maddubs_epi16(v, weights);
}

/// Thirty-two pairs a step where the CPU has AVX2, then sixteen: the command's
/// fixture is 9242 digits, and a byte-wise loop alone costs twice the whole
/// start-up of the process. A step that meets a byte that is no digit stores
/// nothing and returns, leaving the narrower loops to find where exactly
/// decoding stops.
__attribute__((target("avx2"))) std::size_t pairsAvx2(const char* digits, std::size_t pairs,
                                                      std::uint8_t* out) noexcept {
    std::size_t n = 0;
    for (; pairs - n >= 32; n += 32) {
        __m256i okA, okB;
        const __m256i a = digits32(digits + 2 * n, okA);
        const __m256i b = digits32(digits + 2 * n + 32, okB);
        if (_mm256_movemask_epi8(_mm256_and_si256(okA, okB)) != -1) break;
        // Packing works within 128-bit halves: the quarters come out as
        // pairs 0-7, 16-23, 8-15, 24-31.
        const __m256i ordered = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0b11011000);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), ordered);
    }
    if (pairs - n >= 16) {
        __m256i ok;
        const __m256i bytes = digits32(digits + 2 * n, ok);
        if (_mm256_movemask_epi8(ok) != -1) return n;
        const __m256i ordered = _mm256_permute4x64_epi64(_mm256_packus_epi16(bytes, bytes), 0b1000);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), _mm256_castsi256_si128(ordered));
        n += 16;
    }
    return n;
}

/// Eight pairs a step with the SSE2 every x86-64 has.
std::size_t pairsSse2(const char* digits, std::size_t pairs, std::uint8_t* out) noexcept {
    std::size_t n = 0;
    for (; pairs - n >= 8; n += 8) {
        __m128i ok;
        const __m128i v =
            simd::nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(digits + 2 * n)), ok);
        if (_mm_movemask_epi8(ok) != 0xffff) break;
        const __m128i bytes = simd::pairBytes(v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + n), _mm_packus_epi16(bytes, bytes));
    }
    return n;
}

}  // namespace
#endif

std::pair<std::size_t, pairError> decodePairs(std::string_view digits,
                                              std::span<std::uint8_t> out) noexcept {
    const std::size_t pairs = digits.size() / 2;
    std::size_t n = 0;
#if defined(__x86_64__)
    if (pairs >= 16 && cpu::hasAvx2()) n = pairsAvx2(digits.data(), pairs, out.data());
    n += pairsSse2(digits.data() + 2 * n, pairs - n, out.data() + n);
#endif
    for (; n < pairs; ++n) {
        const std::uint8_t hi = decodeNibble(digits[2 * n]);
        const std::uint8_t lo = decodeNibble(digits[2 * n + 1]);
        if ((hi | lo) > 0xf) return {n, pairError::invalidByte};  // either is badNibble
        out[n] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return {pairs, digits.size() % 2 != 0 ? pairError::oddLength : pairError::none};
}

Error mapError(pairError err) noexcept {
    switch (err) {
        case pairError::invalidByte:
            return ErrSyntax;
        case pairError::oddLength:
            return ErrOddLength;
        case pairError::none:
            break;
    }
    return {};
}

Error errNonString(const json::Type& typ) {
    return json::NewTypeError("non-string", typ);
}

Error wrapTypeError(const Error& err, const json::Type& typ) {
    if (const auto* de = err.as<decError>()) return json::NewTypeError(de->Error(), typ);
    return err;
}

}  // namespace chainkit::hexutil
