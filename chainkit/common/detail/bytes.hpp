#pragma once

/// Internal to `Hex2Bytes` and its tests.

#include <cstddef>

namespace chainkit::common::detail {

/// Bytes `Hex2Bytes` decodes on the stack before they go to the vector.
inline constexpr std::size_t hex2BytesChunk = 2048;

}  // namespace chainkit::common::detail
