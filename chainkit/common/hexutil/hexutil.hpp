// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// 0x-prefixed hex text: the decode errors every hex decoder returns, the
/// plain encoders and the package's start-up. Digits and the prefix are
/// recognised by digits.hpp; the other checks the decoders share are
/// internal, in detail/decode.hpp.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "chainkit/platform/bigint/bigint.hpp"
#include "chainkit/platform/error/error.hpp"

namespace chainkit::hexutil {

/// A hex decode error. The package holds exactly eight; decoders return these
/// very instances, so callers may compare against them (an `Error` made from
/// one compares equal to it, and to nothing else).
class CHAINKIT_API decError final : public ErrorBase {
public:
    /// An error with the message `msg`, which must outlive it (the package's are literals).
    constexpr explicit decError(std::string_view msg) noexcept : msg_(msg) {}
    /// The message, as a string.
    std::string Error() const override { return std::string(msg_); }
    /// The message, without a copy.
    constexpr std::string_view msg() const noexcept { return msg_; }

private:
    std::string_view msg_;
};

CHAINKIT_API extern const decError ErrSyntax;         ///< "invalid hex string"
CHAINKIT_API extern const decError ErrMissingPrefix;  ///< "hex string without 0x prefix"
CHAINKIT_API extern const decError ErrOddLength;      ///< "hex string of odd length"
CHAINKIT_API extern const decError ErrEmptyNumber;    ///< "hex string \"0x\""
CHAINKIT_API extern const decError ErrLeadingZero;    ///< "hex number with leading zero digits"
CHAINKIT_API extern const decError ErrUint64Range;    ///< "hex number > 64 bits"
CHAINKIT_API extern const decError ErrUintRange;  ///< "hex number > N bits", N the width of `Uint`
CHAINKIT_API extern const decError ErrBig256Range;  ///< "hex number > 256 bits"

/// Bit width of the machine-word unsigned integer (`Uint`), 64 on 64-bit targets.
inline constexpr unsigned uintBits = sizeof(std::size_t) * 8;

// ---- encoders: never fail; each writes its text into one buffer -------------

/// "0x" and two lowercase digits per byte; the empty string gives "0x".
[[nodiscard]] CHAINKIT_API std::string Encode(std::span<const std::uint8_t> b);
/// "0x" and the value in lowercase hex without leading zeros; 0 gives "0x0".
[[nodiscard]] CHAINKIT_API std::string EncodeUint64(std::uint64_t i);
/// As EncodeUint64, with "-0x" for a negative value. Writes values that the
/// decoder refuses (negative, 2^256 and more), so that nothing is hidden.
[[nodiscard]] CHAINKIT_API std::string EncodeBig(const BigInt& b);

// ---- start-up ----------------------------------------------------------------

/// Sets the package-level values (the digits per word of `Big`). Runs once whatever the
/// number of calls; the start-up sequence calls it first of all packages, and
/// the `Big` decoder calls it too, so that it never depends on start-up order.
CHAINKIT_API void init();

}  // namespace chainkit::hexutil
