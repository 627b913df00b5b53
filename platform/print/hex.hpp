#pragma once

/// The byte-to-hex step of formatted printing ("%x" of a byte array), shared by
/// every hex encoder so there is one table and one loop.

#include <cstddef>
#include <cstdint>
#include <span>

namespace chainkit::print {

inline constexpr char hexDigits[] = "0123456789abcdef";

/// Writes two lowercase digits per byte, high nibble first, at `out`, which must
/// have room for 2 * in.size() characters; returns the end of what was written.
constexpr char* hexLower(std::span<const std::uint8_t> in, char* out) noexcept {
    for (const std::uint8_t b : in) {
        *out++ = hexDigits[b >> 4];
        *out++ = hexDigits[b & 0xf];
    }
    return out;
}

}  // namespace chainkit::print
