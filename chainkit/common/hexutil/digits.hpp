// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Hex digits and the 0x prefix, as every hex text of the chain packages
/// spells them: what the run-time decoders and the compile-time Hash and
/// Address literals both recognise.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace chainkit::hexutil {

/// Marks a byte that is no hex digit.
inline constexpr std::uint8_t badNibble = 0xff;

namespace detail {
inline constexpr std::array<std::uint8_t, 256> nibbles = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(badNibble);
    for (std::size_t c = 0; c < 10; ++c) t['0' + c] = static_cast<std::uint8_t>(c);
    for (std::size_t c = 0; c < 6; ++c) {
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

/// Whether `input` starts with "0x" or "0X".
constexpr bool bytesHave0xPrefix(std::string_view input) noexcept {
    return input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X');
}

}  // namespace chainkit::hexutil
