#include "chainkit/common/hexutil/hexutil.hpp"

#include <cstddef>

namespace chainkit::hexutil {
namespace {

/// "hex number > N bits" for the width of `Uint`, spelled at compile time so
/// the error exists before any code runs.
constexpr auto uintRangeText = [] {
    constexpr std::string_view head = "hex number > ";
    constexpr std::string_view tail = " bits";
    constexpr unsigned bits = uintBits;
    std::array<char, 32> s{};
    std::size_t n = 0;
    for (char c : head) s[n++] = c;
    char digits[4]{};
    int k = 0;
    for (unsigned v = bits; v != 0; v /= 10) digits[k++] = static_cast<char>('0' + v % 10);
    while (k > 0) s[n++] = digits[--k];
    for (char c : tail) s[n++] = c;
    return std::pair{s, n};
}();

constinit const decError errSyntax{"invalid hex string"};
constinit const decError errMissingPrefix{"hex string without 0x prefix"};
constinit const decError errOddLength{"hex string of odd length"};
constinit const decError errEmptyNumber{"hex string \"0x\""};
constinit const decError errLeadingZero{"hex number with leading zero digits"};
constinit const decError errUint64Range{"hex number > 64 bits"};
constinit const decError errUintRange{
    std::string_view(uintRangeText.first.data(), uintRangeText.second)};
constinit const decError errBig256Range{"hex number > 256 bits"};

}  // namespace

constinit const Error ErrSyntax = Error::shared(errSyntax);
constinit const Error ErrMissingPrefix = Error::shared(errMissingPrefix);
constinit const Error ErrOddLength = Error::shared(errOddLength);
constinit const Error ErrEmptyNumber = Error::shared(errEmptyNumber);
constinit const Error ErrLeadingZero = Error::shared(errLeadingZero);
constinit const Error ErrUint64Range = Error::shared(errUint64Range);
constinit const Error ErrUintRange = Error::shared(errUintRange);
constinit const Error ErrBig256Range = Error::shared(errBig256Range);

std::pair<std::string_view, Error> checkText(std::string_view input) noexcept {
    if (input.empty()) return {};
    if (!bytesHave0xPrefix(input)) return {{}, ErrMissingPrefix};
    input.remove_prefix(2);
    if (input.size() % 2 != 0) return {{}, ErrOddLength};
    return {input, {}};
}

std::pair<std::string_view, Error> checkNumberText(std::string_view input) noexcept {
    if (input.empty()) return {};
    if (!bytesHave0xPrefix(input)) return {{}, ErrMissingPrefix};
    input.remove_prefix(2);
    if (input.empty()) return {{}, ErrEmptyNumber};
    if (input.size() > 1 && input[0] == '0') return {{}, ErrLeadingZero};
    return {input, {}};
}

std::pair<std::size_t, pairError> decodePairs(std::string_view digits,
                                              std::span<std::uint8_t> out) noexcept {
    const std::size_t pairs = digits.size() / 2;
    for (std::size_t n = 0; n < pairs; ++n) {
        const std::uint8_t hi = decodeNibble(digits[2 * n]);
        const std::uint8_t lo = decodeNibble(digits[2 * n + 1]);
        if ((hi | lo) > 0xf) return {n, pairError::invalidByte};  // either is badNibble
        out[n] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return {pairs, digits.size() % 2 != 0 ? pairError::oddLength : pairError::none};
}

Error mapError(pairError err) noexcept {
    switch (err) {
        case pairError::invalidByte:
            return ErrSyntax;
        case pairError::oddLength:
            return ErrOddLength;
        case pairError::none:
            break;
    }
    return {};
}

Error errNonString(const json::Type& typ) {
    return json::NewTypeError("non-string", typ);
}

Error wrapTypeError(const Error& err, const json::Type& typ) {
    if (const auto* de = err.as<decError>()) return json::NewTypeError(de->Error(), typ);
    return err;
}

}  // namespace chainkit::hexutil
