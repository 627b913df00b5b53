#pragma once

/// The fixed-size values chain data is made of.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/json/type_error.hpp"

namespace chainkit::common {

inline constexpr std::size_t HashLength = 32;

/// Type descriptor that JSON errors print for `Hash`.
inline constexpr json::Type hashT{"common.Hash"};

/// 32 bytes held by value, first byte first; the zero value is all zeros.
struct Hash {
    std::array<std::uint8_t, HashLength> bytes{};

    constexpr std::uint8_t& operator[](std::size_t i) noexcept { return bytes[i]; }
    constexpr const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes[i]; }
    friend constexpr bool operator==(const Hash&, const Hash&) = default;

    /// "0x" (or "0X") and 64 hex digits of either case. Errors name the type "Hash".
    Error UnmarshalText(std::string_view input);
    /// The raw bytes of one JSON value: a string holding the text form, quotes
    /// included, escapes unprocessed. Errors name the type "common.Hash".
    Error UnmarshalJSON(std::string_view input);
};

}  // namespace chainkit::common
