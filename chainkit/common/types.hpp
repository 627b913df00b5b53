// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// The fixed-size values chain data is made of, and their text forms. Every
/// text form is a new string owned by the caller; none can fail. Formatted
/// printing (fmt verbs) lives in "chainkit/common/format.hpp", stream output
/// in "chainkit/common/ostream.hpp".
///
/// Both types are ordered and hashed by their bytes, so they serve as keys of
/// std::map and std::unordered_map, and compile-time constants are written as
/// literals, checked while compiling:
///
///     using namespace chainkit::common::literals;
///     constexpr Address a = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"_address;

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "chainkit/common/hexutil/digits.hpp"
#include "chainkit/platform/error/error.hpp"
#include "chainkit/platform/json/type_error.hpp"

namespace chainkit::common {

/// Bytes in a Hash.
inline constexpr std::size_t HashLength = 32;
/// Bytes in an Address.
inline constexpr std::size_t AddressLength = 20;

/// Type descriptors that JSON errors print for `Hash` and `Address`.
inline constexpr json::Type hashT{"common.Hash"};        ///< of Hash
inline constexpr json::Type addressT{"common.Address"};  ///< of Address

namespace detail {

/// char, signed or unsigned char, char8_t, std::byte: not bool.
template <class T>
concept Byte = sizeof(T) == 1 && !std::is_same_v<T, bool> &&
               (std::is_integral_v<T> || std::is_same_v<T, std::byte>);

/// A contiguous run of byte-sized values: a std::span, std::vector,
/// std::array or std::string of char, unsigned char, std::byte, ...
template <class R>
concept ByteRange = std::ranges::contiguous_range<R> && std::ranges::sized_range<R> &&
    Byte<std::ranges::range_value_t<R>>;

/// An array of char or char8_t: what a string literal is, its NUL counted in
/// its size, so FromBytes refuses it rather than take a byte too many.
template <class R>
concept CharArray = std::is_array_v<R> &&
    (std::is_same_v<std::remove_cv_t<std::remove_extent_t<R>>, char> ||
     std::is_same_v<std::remove_cv_t<std::remove_extent_t<R>>, char8_t>);

template <ByteRange R>
std::span<const std::uint8_t> asBytes(const R& r) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(std::ranges::data(r)), std::ranges::size(r)};
}

/// Appends "0x" and the lowercase digits of `b` to `out`; where the text starts.
CHAINKIT_API char* appendHex(std::string& out, std::span<const std::uint8_t> b);

}  // namespace detail

/// 32 bytes held by value, first byte first; the zero value is all zeros.
struct CHAINKIT_API Hash {
    /// The bytes, first byte first.
    std::array<std::uint8_t, HashLength> bytes{};

    constexpr Hash() noexcept = default;
    /// Exactly HashLength bytes, first byte first.
    constexpr explicit Hash(std::span<const std::uint8_t, HashLength> b) noexcept {
        std::copy(b.begin(), b.end(), bytes.begin());
    }

    /// The text UnmarshalText accepts, as a Hash and no error; otherwise the
    /// zero Hash and UnmarshalText's error.
    [[nodiscard]] static std::pair<Hash, Error> Parse(std::string_view text);
    /// Exactly HashLength bytes from any contiguous range of bytes, first byte
    /// first; a range of another length gives the zero Hash and the error
    /// "byte string has length N, want 32 for Hash".
    /// A char array, which a string literal is, does not compile: its size
    /// counts the literal's NUL. Pass `std::string_view("...")` instead.
    template <detail::ByteRange R>
    [[nodiscard]] static std::pair<Hash, Error> FromBytes(const R& b) {
        static_assert(!detail::CharArray<R>,
                      "FromBytes of a char array (a string literal) would count its NUL: "
                      "pass std::string_view(text)");
        return fromBytes(detail::asBytes(b));
    }

    /// True for the zero value: every byte zero.
    constexpr bool IsZero() const noexcept { return bytes == decltype(bytes){}; }

    /// Byte `i`, unchecked: `i` must be below HashLength.
    constexpr std::uint8_t& operator[](std::size_t i) noexcept { return bytes[i]; }
    /// Byte `i`, unchecked: `i` must be below HashLength.
    constexpr const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes[i]; }
    /// Equal when every byte is.
    friend constexpr bool operator==(const Hash&, const Hash&) = default;
    /// Bytewise, the first byte most significant: the order of the hex texts.
    friend constexpr std::strong_ordering operator<=>(const Hash&, const Hash&) = default;

    /// "0x" and 64 lowercase digits.
    std::string Hex() const;
    /// The same as Hex().
    std::string String() const;
    /// Appends String()'s text to `out`, with no string of its own (loggers
    /// hold a Hash in place and write it straight into the line).
    void AppendString(std::string& out) const;
    /// The short form for terminals: digits of the first and last three bytes,
    /// "000102..1d1e1f".
    std::string TerminalString() const;
    /// Hex() as text for JSON and other encoders; the error is always empty.
    [[nodiscard]] std::pair<std::string, Error> MarshalText() const;

    /// "0x" (or "0X") and 64 hex digits of either case. Errors name the type "Hash".
    Error UnmarshalText(std::string_view input);
    /// The raw bytes of one JSON value: a string holding the text form, quotes
    /// included, escapes unprocessed. Errors name the type "common.Hash".
    Error UnmarshalJSON(std::string_view input);

private:
    static std::pair<Hash, Error> fromBytes(std::span<const std::uint8_t> b);
};

/// 20 bytes held by value; the zero value is all zeros.
struct CHAINKIT_API Address {
    /// The bytes, first byte first.
    std::array<std::uint8_t, AddressLength> bytes{};

    constexpr Address() noexcept = default;
    /// Exactly AddressLength bytes, first byte first.
    constexpr explicit Address(std::span<const std::uint8_t, AddressLength> b) noexcept {
        std::copy(b.begin(), b.end(), bytes.begin());
    }

    /// The text UnmarshalText accepts, as an Address and no error; otherwise the
    /// zero Address and UnmarshalText's error.
    [[nodiscard]] static std::pair<Address, Error> Parse(std::string_view text);
    /// Exactly AddressLength bytes from any contiguous range of bytes, first byte
    /// first; a range of another length gives the zero Address and the error
    /// "byte string has length N, want 20 for Address".
    /// A char array, which a string literal is, does not compile: its size
    /// counts the literal's NUL. Pass `std::string_view("...")` instead.
    template <detail::ByteRange R>
    [[nodiscard]] static std::pair<Address, Error> FromBytes(const R& b) {
        static_assert(!detail::CharArray<R>,
                      "FromBytes of a char array (a string literal) would count its NUL: "
                      "pass std::string_view(text)");
        return fromBytes(detail::asBytes(b));
    }

    /// True for the zero value: every byte zero.
    constexpr bool IsZero() const noexcept { return bytes == decltype(bytes){}; }

    /// Byte `i`, unchecked: `i` must be below AddressLength.
    constexpr std::uint8_t& operator[](std::size_t i) noexcept { return bytes[i]; }
    /// Byte `i`, unchecked: `i` must be below AddressLength.
    constexpr const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes[i]; }
    /// Equal when every byte is.
    friend constexpr bool operator==(const Address&, const Address&) = default;
    /// Bytewise, the first byte most significant: the order of the hex texts.
    friend constexpr std::strong_ordering operator<=>(const Address&, const Address&) = default;

    /// "0x" and 40 digits cased by the EIP-55 checksum.
    std::string Hex() const;
    /// The same as Hex().
    std::string String() const;
    /// Appends String()'s text to `out`, with no string of its own.
    void AppendString(std::string& out) const;
    /// "0x" and 40 lowercase digits, never checksum-cased; the error is always empty.
    [[nodiscard]] std::pair<std::string, Error> MarshalText() const;

    /// "0x" (or "0X") and 40 hex digits of either case; the checksum casing is
    /// not verified. Errors name the type "Address".
    Error UnmarshalText(std::string_view input);
    /// As UnmarshalText for a JSON string; errors name the type "common.Address".
    Error UnmarshalJSON(std::string_view input);

private:
    static std::pair<Address, Error> fromBytes(std::span<const std::uint8_t> b);
    std::string hex() const;
    std::string checksumHex() const;
};

namespace detail {

// Reached only while a literal below is evaluated, where a call to a function
// that is not constexpr stops compilation; the compiler's message names it.
inline void hexLiteralNeeds0xAndExactlyTheTypesDigitCount() {}
inline void hexLiteralHoldsANonHexDigit() {}

consteval std::uint8_t literalNibble(char c) {
    const std::uint8_t v = hexutil::decodeNibble(c);
    if (v == hexutil::badNibble) hexLiteralHoldsANonHexDigit();
    return v;
}

/// The text UnmarshalText accepts, "0x" or "0X" and 2N digits of either case,
/// as N bytes.
template <std::size_t N>
consteval std::array<std::uint8_t, N> literalBytes(std::string_view text) {
    if (text.size() != 2 + 2 * N || !hexutil::bytesHave0xPrefix(text))
        hexLiteralNeeds0xAndExactlyTheTypesDigitCount();
    std::array<std::uint8_t, N> b{};
    for (std::size_t i = 0; i < N; ++i)
        b[i] = static_cast<std::uint8_t>(literalNibble(text[2 + 2 * i]) << 4 |
                                         literalNibble(text[3 + 2 * i]));
    return b;
}

}  // namespace detail

/// Compile-time constants from hex text: "0x" and 64 (Hash) or 40 (Address)
/// digits of either case. Any other text does not compile.
inline namespace literals {

/// The Hash that `text` spells; see above.
consteval Hash operator""_hash(const char* text, std::size_t n) {
    return Hash(detail::literalBytes<HashLength>({text, n}));
}
/// The Address that `text` spells; see above.
consteval Address operator""_address(const char* text, std::size_t n) {
    return Address(detail::literalBytes<AddressLength>({text, n}));
}

}  // namespace literals
}  // namespace chainkit::common

namespace chainkit::common::detail {

/// The bytes of a value as text, for std::hash.
inline std::string_view byteView(std::span<const std::uint8_t> b) noexcept {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace chainkit::common::detail

/// Hashed by all their bytes, as the standard hashes text.
/// @cond
// (Hidden from the reference: Doxygen cannot place specialisations of std templates.)
template <>
struct CHAINKIT_API std::hash<chainkit::common::Hash> {
    std::size_t operator()(const chainkit::common::Hash& h) const noexcept {
        return std::hash<std::string_view>{}(chainkit::common::detail::byteView(h.bytes));
    }
};

template <>
struct CHAINKIT_API std::hash<chainkit::common::Address> {
    std::size_t operator()(const chainkit::common::Address& a) const noexcept {
        return std::hash<std::string_view>{}(chainkit::common::detail::byteView(a.bytes));
    }
};
/// @endcond
