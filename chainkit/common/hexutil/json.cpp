#include "chainkit/common/hexutil/json.hpp"

#include <fmt/format.h>

#include "chainkit/common/hexutil/hexutil.hpp"

namespace chainkit::hexutil {

Error UnmarshalFixedText(std::string_view typname, std::string_view input,
                         std::span<std::uint8_t> out) {
    auto [digits, err] = checkText(input);
    if (err) return err;
    if (digits.size() / 2 != out.size()) {
        return NewError(fmt::format("hex string has length {}, want {} for {}", digits.size(),
                                    out.size() * 2, typname));
    }
    // Verify every digit before the first write, so a failure leaves `out` as it was.
    for (char c : digits) {
        if (decodeNibble(c) == badNibble) return ErrSyntax;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(decodeNibble(digits[2 * i]) << 4 |
                                           decodeNibble(digits[2 * i + 1]));
    }
    return {};
}

Error UnmarshalFixedJSON(const json::Type& typ, std::string_view input,
                         std::span<std::uint8_t> out) {
    if (!isString(input)) return errNonString(typ);
    return wrapTypeError(UnmarshalFixedText(typ.name, input.substr(1, input.size() - 2), out), typ);
}

}  // namespace chainkit::hexutil
