#pragma once

/// Text and JSON decoding of hex values.

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/json/type_error.hpp"

namespace chainkit::hexutil {

/// Decodes "0x"-prefixed hex text into exactly `out.size()` bytes. On any error
/// `out` is left as it was; a wrong digit count is a plain error naming `typname`.
Error UnmarshalFixedText(std::string_view typname, std::string_view input,
                         std::span<std::uint8_t> out);

/// The same for the raw bytes of one JSON value, which must be a string; hex
/// errors come back as JSON type errors for `typ`.
Error UnmarshalFixedJSON(const json::Type& typ, std::string_view input,
                         std::span<std::uint8_t> out);

}  // namespace chainkit::hexutil
