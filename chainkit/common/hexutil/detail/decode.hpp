#pragma once

/// What the hex decoders share inside the chain packages besides digits.hpp: the
/// length checks, the pair decoder and the bridge to JSON type
/// errors. Not installed; callers outside use the decoders of json.hpp.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "chainkit/common/hexutil/digits.hpp"
#include "chainkit/common/hexutil/hexutil.hpp"
#include "platform/error/error.hpp"
#include "platform/json/type_error.hpp"

namespace chainkit::hexutil {

/// Hex digits in one word of a `Big` magnitude: 16 for 64-bit words, 8 for
/// 32-bit ones, measured by init(); 0 before. Read-only: only init() sets it.
CHAINKIT_API int bigWordNibbles() noexcept;

/// The digits per word for a 40-bit value that took `words` words. Any count
/// but 1 or 2 means an integer type this package cannot work with: prints
/// "weird big.Word size" on stderr and aborts.
CHAINKIT_API int wordNibblesFor(std::size_t words);

/// A JSON string as far as the hex decoders care: quoted at both ends. The
/// content is neither examined nor unescaped.
constexpr bool isString(std::string_view input) noexcept {
    return input.size() >= 2 && input.front() == '"' && input.back() == '"';
}

/// The digits of a byte string's text; an empty input passes with none.
[[nodiscard]] CHAINKIT_API std::pair<std::string_view, Error> checkText(
    std::string_view input) noexcept;

/// The digits of a quantity's text; refuses a bare prefix and leading zeros.
[[nodiscard]] CHAINKIT_API std::pair<std::string_view, Error> checkNumberText(
    std::string_view input) noexcept;

/// checkNumberText's answer as plain values (the error null on success), so
/// that it stays in registers on the quantity decoders' fast paths.
struct CHAINKIT_API numberText {
    std::string_view digits;
    const decError* err;
};
[[nodiscard]] constexpr numberText scanNumberText(std::string_view input) noexcept {
    if (input.empty()) return {{}, nullptr};
    if (!bytesHave0xPrefix(input)) return {{}, &ErrMissingPrefix};
    input.remove_prefix(2);
    if (input.empty()) return {{}, &ErrEmptyNumber};
    if (input.size() > 1 && input[0] == '0') return {{}, &ErrLeadingZero};
    return {input, nullptr};
}

/// How decodePairs stopped.
enum class pairError {
    none,
    invalidByte,  ///< a pair held a byte that is no hex digit
    oddLength,    ///< every pair decoded, one digit left over
};

/// Decodes hex digit pairs from the left into `out`, which has room for
/// `digits.size() / 2` bytes, up to the first pair that is not hex. Returns the
/// bytes written and why it stopped.
[[nodiscard]] CHAINKIT_API std::pair<std::size_t, pairError> decodePairs(
    std::string_view digits, std::span<std::uint8_t> out) noexcept;

/// The decode error for a failure of decodePairs; none for none.
CHAINKIT_API Error mapError(pairError err) noexcept;

/// A type error for a JSON value that is not a string.
CHAINKIT_API Error errNonString(const json::Type& typ);

/// A decode error turned into a JSON type error for `typ`; any other error,
/// or none, unchanged.
CHAINKIT_API Error wrapTypeError(const Error& err, const json::Type& typ);

}  // namespace chainkit::hexutil
