#pragma once

/// The fixed-size values chain data is made of, and their text forms. Every
/// text form is a new string owned by the caller; none can fail. Formatted
/// printing (fmt verbs) lives in "chainkit/common/format.hpp".

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.hpp"
#include "platform/json/type_error.hpp"

namespace chainkit::common {

inline constexpr std::size_t HashLength = 32;
inline constexpr std::size_t AddressLength = 20;

/// Type descriptors that JSON errors print for `Hash` and `Address`.
inline constexpr json::Type hashT{"common.Hash"};
inline constexpr json::Type addressT{"common.Address"};

/// 32 bytes held by value, first byte first; the zero value is all zeros.
struct Hash {
    std::array<std::uint8_t, HashLength> bytes{};

    constexpr std::uint8_t& operator[](std::size_t i) noexcept { return bytes[i]; }
    constexpr const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes[i]; }
    friend constexpr bool operator==(const Hash&, const Hash&) = default;

    /// "0x" and 64 lowercase digits.
    std::string Hex() const;
    /// The same as Hex().
    std::string String() const;
    /// The short form for terminals: digits of the first and last three bytes,
    /// "000102..1d1e1f".
    std::string TerminalString() const;
    /// Hex() as text for JSON and other encoders; the error is always empty.
    std::pair<std::string, Error> MarshalText() const;

    /// "0x" (or "0X") and 64 hex digits of either case. Errors name the type "Hash".
    Error UnmarshalText(std::string_view input);
    /// The raw bytes of one JSON value: a string holding the text form, quotes
    /// included, escapes unprocessed. Errors name the type "common.Hash".
    Error UnmarshalJSON(std::string_view input);
};

/// 20 bytes held by value; the zero value is all zeros.
struct Address {
    std::array<std::uint8_t, AddressLength> bytes{};

    constexpr std::uint8_t& operator[](std::size_t i) noexcept { return bytes[i]; }
    constexpr const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes[i]; }
    friend constexpr bool operator==(const Address&, const Address&) = default;

    /// "0x" and 40 digits cased by the EIP-55 checksum.
    std::string Hex() const;
    /// The same as Hex().
    std::string String() const;
    /// "0x" and 40 lowercase digits, never checksum-cased; the error is always empty.
    std::pair<std::string, Error> MarshalText() const;

    /// "0x" (or "0X") and 40 hex digits of either case; the checksum casing is
    /// not verified. Errors name the type "Address".
    Error UnmarshalText(std::string_view input);
    /// As UnmarshalText for a JSON string; errors name the type "common.Address".
    Error UnmarshalJSON(std::string_view input);

private:
    std::string hex() const;
    std::string checksumHex() const;
};

}  // namespace chainkit::common
