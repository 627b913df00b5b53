// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Keccak-256 as first published (padding byte 0x01, rate 136 bytes), the hash
/// of the EIP-55 checksum. Not SHA3-256, whose padding byte 0x06 gives other
/// digests.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace chainkit {

/// A Keccak-256 digest: 32 bytes.
using Keccak256Digest = std::array<std::uint8_t, 32>;

/// The digest of `data`.
[[nodiscard]] CHAINKIT_API Keccak256Digest Keccak256(std::span<const std::uint8_t> data) noexcept;

/// The digest of the bytes of `text`.
[[nodiscard]] inline Keccak256Digest Keccak256(std::string_view text) noexcept {
    return Keccak256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace chainkit
