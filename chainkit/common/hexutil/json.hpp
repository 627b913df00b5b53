// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Text and JSON forms of hex values: the fixed-length decoders, and the byte
/// string and quantity types with their text form "0x" and hex digits.
///
/// Every decoder returns the first error of its fixed order of checks and then
/// leaves its target exactly as it was. The JSON decoders take the raw bytes of
/// one JSON value (quotes included, escapes unprocessed), accept only a string
/// holding the text form, and report a decode error as a JSON type error.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chainkit/common/hexutil/hexutil.hpp"  // the decode errors, to compare with
#include "chainkit/platform/bigint/bigint.hpp"
#include "chainkit/platform/error/error.hpp"
#include "chainkit/platform/json/type_error.hpp"

namespace chainkit::hexutil {

/// Decodes "0x"-prefixed hex text into exactly `out.size()` bytes. On any error
/// `out` is left as it was; a wrong digit count is a plain error naming `typname`.
CHAINKIT_API Error UnmarshalFixedText(std::string_view typname, std::string_view input,
                                      std::span<std::uint8_t> out);

/// The same for the raw bytes of one JSON value, which must be a string; hex
/// errors come back as JSON type errors for `typ`.
CHAINKIT_API Error UnmarshalFixedJSON(const json::Type& typ, std::string_view input,
                                      std::span<std::uint8_t> out);

/// Type descriptors that JSON errors print for the types below.
inline constexpr json::Type bytesT{"hexutil.Bytes"};    ///< of Bytes
inline constexpr json::Type bigT{"*hexutil.Big"};       ///< of Big
inline constexpr json::Type uint64T{"hexutil.Uint64"};  ///< of Uint64
inline constexpr json::Type uintT{"hexutil.Uint"};      ///< of Uint

/// Text of a value whose text encoding cannot fail: the error is always empty.
/// The pair keeps the shape of every MarshalText, which writers rely on.
using MarshalResult = std::pair<std::string, Error>;

/// A byte string of any length. Text keeps every byte, leading zeros included:
/// an even number of digits. Reads "", "0x" and "0X" as the empty string.
struct CHAINKIT_API Bytes {
    /// The bytes; none for the empty string.
    std::vector<std::uint8_t> bytes;

    /// Equal when the bytes are.
    friend bool operator==(const Bytes&, const Bytes&) = default;

    /// Encode(bytes), with no error.
    [[nodiscard]] MarshalResult MarshalText() const;
    /// Encode(bytes): "0x" and two lowercase digits a byte.
    std::string String() const;
    /// Decodes the text form into `bytes`: ErrMissingPrefix without the prefix, ErrOddLength
    /// for an odd digit count, ErrSyntax for a non-digit; on error `bytes` is unchanged.
    Error UnmarshalText(std::string_view input);
    /// As UnmarshalText on the content of a JSON string; a type error for bytesT otherwise.
    Error UnmarshalJSON(std::string_view input);
};

/// An arbitrary-precision integer. Written in any size and sign ("-0x..." when
/// negative); read only non-negative and up to 256 bits, without leading zeros.
/// The empty text reads as zero, the bare prefix is an error.
struct CHAINKIT_API Big {
    /// The integer, of any size and sign.
    BigInt value;

    /// Equal when the values are.
    friend bool operator==(const Big&, const Big&) = default;

    /// EncodeBig(value), with no error.
    [[nodiscard]] MarshalResult MarshalText() const;
    /// EncodeBig(value): "0x" or "-0x" and the digits.
    std::string String() const;
    /// Decodes the quantity text into `value`: ErrMissingPrefix, ErrEmptyNumber for "0x",
    /// ErrLeadingZero, ErrBig256Range above 64 digits, ErrSyntax for a non-digit; on error
    /// `value` is unchanged.
    Error UnmarshalText(std::string_view input);
    /// As UnmarshalText on the content of a JSON string; a type error for bigT otherwise.
    Error UnmarshalJSON(std::string_view input);
};

/// A 64-bit quantity: at most 16 digits, no leading zeros; "" reads as zero.
struct CHAINKIT_API Uint64 {
    /// The quantity.
    std::uint64_t value = 0;

    /// Equal when the values are.
    friend bool operator==(const Uint64&, const Uint64&) = default;

    /// EncodeUint64(value), with no error.
    [[nodiscard]] MarshalResult MarshalText() const;
    /// EncodeUint64(value): "0x" and the digits without leading zeros.
    std::string String() const;
    /// Decodes the quantity text into `value`: ErrMissingPrefix, ErrEmptyNumber for "0x",
    /// ErrLeadingZero, ErrUint64Range above 16 digits, ErrSyntax for a non-digit; on error
    /// `value` is unchanged.
    Error UnmarshalText(std::string_view input);
    /// As UnmarshalText on the content of a JSON string; a type error for uint64T otherwise.
    Error UnmarshalJSON(std::string_view input);
};

/// A machine-word quantity (uintBits wide); as Uint64, but a value too large
/// for it is ErrUintRange.
struct CHAINKIT_API Uint {
    /// The quantity.
    std::size_t value = 0;

    /// Equal when the values are.
    friend bool operator==(const Uint&, const Uint&) = default;

    /// EncodeUint64(value), with no error.
    [[nodiscard]] MarshalResult MarshalText() const;
    /// EncodeUint64(value): "0x" and the digits without leading zeros.
    std::string String() const;
    /// As Uint64::UnmarshalText, with ErrUintRange for a value wider than uintBits; on error
    /// `value` is unchanged.
    Error UnmarshalText(std::string_view input);
    /// As UnmarshalText on the content of a JSON string; a type error for uintT otherwise.
    Error UnmarshalJSON(std::string_view input);
};

}  // namespace chainkit::hexutil
