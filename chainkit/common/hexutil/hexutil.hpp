#pragma once

/// 0x-prefixed hex text: the decode errors every hex decoder returns, the
/// checks they share, the plain encoders and the package's start-up.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/bigint/bigint.hpp"
#include "platform/error/error.hpp"
#include "platform/json/type_error.hpp"

namespace chainkit::hexutil {

/// A hex decode error. The package holds exactly eight; decoders return these
/// very instances, so callers may compare against them (an `Error` made from
/// one compares equal to it, and to nothing else).
class decError final : public ErrorBase {
public:
    constexpr explicit decError(std::string_view msg) noexcept : msg_(msg) {}
    std::string Error() const override { return std::string(msg_); }
    constexpr std::string_view msg() const noexcept { return msg_; }

private:
    std::string_view msg_;
};

extern const decError ErrSyntax;         ///< "invalid hex string"
extern const decError ErrMissingPrefix;  ///< "hex string without 0x prefix"
extern const decError ErrOddLength;      ///< "hex string of odd length"
extern const decError ErrEmptyNumber;    ///< "hex string \"0x\""
extern const decError ErrLeadingZero;    ///< "hex number with leading zero digits"
extern const decError ErrUint64Range;    ///< "hex number > 64 bits"
extern const decError ErrUintRange;      ///< "hex number > N bits", N the width of `Uint`
extern const decError ErrBig256Range;    ///< "hex number > 256 bits"

/// Bit width of the machine-word unsigned integer (`Uint`), 64 on 64-bit targets.
inline constexpr unsigned uintBits = sizeof(std::size_t) * 8;

// ---- encoders: never fail; each writes its text into one buffer -------------

/// "0x" and two lowercase digits per byte; the empty string gives "0x".
std::string Encode(std::span<const std::uint8_t> b);
/// "0x" and the value in lowercase hex without leading zeros; 0 gives "0x0".
std::string EncodeUint64(std::uint64_t i);
/// As EncodeUint64, with "-0x" for a negative value. Writes values that the
/// decoder refuses (negative, 2^256 and more), so that nothing is hidden.
std::string EncodeBig(const BigInt& b);

// ---- start-up ----------------------------------------------------------------

/// Sets the package-level values (bigWordNibbles). Runs once whatever the
/// number of calls; the start-up sequence calls it first of all packages, and
/// the `Big` decoder calls it too, so that it never depends on start-up order.
void init();

/// Hex digits in one word of a `Big` magnitude: 16 for 64-bit words, 8 for
/// 32-bit ones, measured by init(); 0 before. Read it only after init().
extern int bigWordNibbles;

/// The digits per word for a 40-bit value that took `words` words. Any count
/// but 1 or 2 means an integer type this package cannot work with: prints
/// "weird big.Word size" on stderr and aborts.
int wordNibblesFor(std::size_t words);

// ---- package-internal helpers shared by the decoders ------------------------

/// Marks a byte that is no hex digit.
inline constexpr std::uint8_t badNibble = 0xff;

namespace detail {
inline constexpr std::array<std::uint8_t, 256> nibbles = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(badNibble);
    for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::uint8_t>(c);
    for (int c = 0; c < 6; ++c) {
        t['a' + c] = static_cast<std::uint8_t>(10 + c);
        t['A' + c] = static_cast<std::uint8_t>(10 + c);
    }
    return t;
}();
}  // namespace detail

/// The value 0..15 of a hex digit of either case, or `badNibble`.
constexpr std::uint8_t decodeNibble(char c) noexcept {
    return detail::nibbles[static_cast<unsigned char>(c)];
}

/// A JSON string as far as the hex decoders care: quoted at both ends. The
/// content is neither examined nor unescaped.
constexpr bool isString(std::string_view input) noexcept {
    return input.size() >= 2 && input.front() == '"' && input.back() == '"';
}

constexpr bool bytesHave0xPrefix(std::string_view input) noexcept {
    return input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X');
}

/// The digits of a byte string's text; an empty input passes with none.
std::pair<std::string_view, Error> checkText(std::string_view input) noexcept;

/// The digits of a quantity's text; refuses a bare prefix and leading zeros.
std::pair<std::string_view, Error> checkNumberText(std::string_view input) noexcept;

/// checkNumberText's answer as plain values (the error null on success), so
/// that it stays in registers on the quantity decoders' fast paths.
struct numberText {
    std::string_view digits;
    const decError* err;
};
constexpr numberText scanNumberText(std::string_view input) noexcept {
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
std::pair<std::size_t, pairError> decodePairs(std::string_view digits,
                                              std::span<std::uint8_t> out) noexcept;

/// The decode error for a failure of decodePairs; none for none.
Error mapError(pairError err) noexcept;

/// A type error for a JSON value that is not a string.
Error errNonString(const json::Type& typ);

/// A decode error turned into a JSON type error for `typ`; any other error,
/// or none, unchanged.
Error wrapTypeError(const Error& err, const json::Type& typ);

}  // namespace chainkit::hexutil
