// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Formatted printing of `Hash` and `Address` through fmt. The type prints
/// itself by verb; fmt's presentation letter is the verb, "{}" is the verb v:
///
///     spec       verb   Hash                        Address
///     {:x}       x      64 lowercase digits         40 lowercase digits (no checksum)
///     {:#x}      x #    "0x" and the digits         "0x" and the digits
///     {:X}       X      digits in upper case        digits in upper case
///     {:#X}      X #    "0X" and upper-case digits  "0X" and upper-case digits
///     {} {:v} {:s}      String(): "0x", lowercase   String(): checksummed
///     {:q}       q      String() in double quotes   String() in double quotes
///     {:d}       d      "[0 1 ... 31]", byte values in decimal
///     other letter c    "%!c(hash=<x digits>)"      "%!c(address=<x digits>)"
///
/// The format specification is parsed here, not by fmt: fill and align, sign, '#', '0', width
/// and precision (also as "{}" arguments) and 'L' are all accepted, and only
/// '#' has an effect, on x and X. The output is never padded or cut.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "chainkit/common/types.hpp"

namespace chainkit::common {

/// What the hook is asked to print: the presentation character (one UTF-8
/// character, up to four bytes) and the '#' flag.
struct CHAINKIT_API Verb {
    /// The presentation character's bytes; only the first `len` count.
    std::array<char, 4> ch{'v'};
    /// Bytes of `ch` in use, 1 to 4.
    unsigned char len = 1;
    /// Whether the verb was written with the '#' flag.
    bool sharp = false;

    /// The presentation character as text.
    constexpr std::string_view text() const noexcept { return {ch.data(), len}; }
};

/// The text of a verb for the hash; see the table above.
[[nodiscard]] CHAINKIT_API std::string Format(const Hash& h, const Verb& verb);
/// The text of a verb for the address; see the table above.
[[nodiscard]] CHAINKIT_API std::string Format(const Address& a, const Verb& verb);

namespace detail {

/// Bytes in the UTF-8 sequence that starts with `lead` (1 for a stray byte).
constexpr unsigned utf8Length(char lead) noexcept {
    const auto b = static_cast<unsigned char>(lead);
    return b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
}

/// Parses a format spec into a Verb: fmt's standard grammar, every part
/// optional, with any one character as the presentation type.
template <class ParseContext>
constexpr auto parseVerb(ParseContext& ctx, Verb& verb) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    const auto end = ctx.end();
    const auto at = [&](auto p) { return p != end ? *p : '}'; };
    const auto isAlign = [](char c) { return c == '<' || c == '>' || c == '^'; };
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto fail = [] { throw fmt::format_error("invalid format spec for Hash/Address"); };
    // A dynamic width or precision: "{}" or "{N}", which still names an argument.
    const auto argRef = [&] {
        ++it;
        if (at(it) == '}') {
            (void)ctx.next_arg_id();
        } else {
            int id = 0;
            if (!isDigit(at(it))) fail();
            while (isDigit(at(it))) id = id * 10 + (*it++ - '0');
            if (at(it) != '}') fail();
            ctx.check_arg_id(id);
        }
        ++it;
    };

    if (at(it) != '}') {
        const unsigned fill = utf8Length(*it);
        if (static_cast<std::size_t>(end - it) > fill && isAlign(it[fill])) {
            it += fill + 1;
        } else if (isAlign(*it)) {
            ++it;
        }
    }
    if (at(it) == '+' || at(it) == '-' || at(it) == ' ') ++it;
    if (at(it) == '#') {
        verb.sharp = true;
        ++it;
    }
    if (at(it) == '0') ++it;
    if (at(it) == '{') {
        argRef();
    } else {
        while (isDigit(at(it))) ++it;
    }
    if (at(it) == '.') {
        ++it;
        if (at(it) == '{') {
            argRef();
        } else {
            while (isDigit(at(it))) ++it;
        }
    }
    if (at(it) == 'L') ++it;
    if (at(it) != '}') {
        const unsigned n = utf8Length(*it);
        if (static_cast<std::size_t>(end - it) < n || *it == '{') fail();
        for (unsigned i = 0; i < n; ++i) verb.ch[i] = it[i];
        verb.len = static_cast<unsigned char>(n);
        it += n;
    }
    if (at(it) != '}') fail();
    return it;
}

template <class T>
struct formatter {
    Verb verb;

    template <class ParseContext>
    constexpr auto parse(ParseContext& ctx) -> decltype(ctx.begin()) {
        return parseVerb(ctx, verb);
    }

    template <class FormatContext>
    auto format(const T& v, FormatContext& ctx) const -> decltype(ctx.out()) {
        const std::string s = Format(v, verb);
        return std::copy(s.begin(), s.end(), ctx.out());
    }
};

}  // namespace detail
}  // namespace chainkit::common

// Hidden from the reference: Doxygen cannot place specialisations of fmt's templates.
/// @cond
template <>
struct CHAINKIT_API fmt::formatter<chainkit::common::Hash>
    : chainkit::common::detail::formatter<chainkit::common::Hash> {};

template <>
struct CHAINKIT_API fmt::formatter<chainkit::common::Address>
    : chainkit::common::detail::formatter<chainkit::common::Address> {};
/// @endcond
