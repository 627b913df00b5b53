// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Lenient hex decoding of byte strings.

#include <cstdint>
#include <string_view>
#include <vector>

namespace chainkit::common {

/// Decodes hex text leniently: pairs of digits from the left, either case, up to
/// the first pair that is not hex; a final odd digit and any "0x" prefix yield
/// nothing. Never fails.
[[nodiscard]] CHAINKIT_API std::vector<std::uint8_t> Hex2Bytes(std::string_view str);

}  // namespace chainkit::common
