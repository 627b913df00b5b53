#pragma once

/// Package-internal pieces of the logfmt line that append into the caller's
/// buffer, so a line is built in one string without temporaries.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include "platform/cxx20.hpp"  // CHAINKIT_API

namespace chainkit::log::text {

/// The code point at the front of `s` and its length in bytes; an invalid or
/// cut-short sequence (overlong, surrogate, beyond U+10FFFF) gives length 0.
struct CHAINKIT_API rune {
    char32_t cp;
    std::size_t len;
};
CHAINKIT_API rune decodeRune(std::string_view s) noexcept;

/// Code points in `s`, each invalid byte counting as one.
CHAINKIT_API std::size_t runeCount(std::string_view s) noexcept;

/// Whether every character of `s` shows as itself: the ASCII blank, visible
/// ASCII, and valid UTF-8 letters, marks, numbers, punctuation and symbols.
CHAINKIT_API bool printableText(std::string_view s) noexcept;

/// Appends `s` as escapeString gives it; true when what it appended is all
/// ASCII (then its length in code points is its size).
CHAINKIT_API bool appendEscaped(std::string& out, std::string_view s);

/// Escapes in place what `out` holds from `from` on, as appendEscaped would
/// have appended it; the same result. Text that needs no quoting stays where
/// it is, so a value can write itself straight into the line.
CHAINKIT_API bool escapeTail(std::string& out, std::size_t from);

/// Appends `s`, wrapped in the terminal colour `color` when that is above 0.
CHAINKIT_API void appendColored(std::string& out, int color, std::string_view s);

/// Appends the decimal forms.
CHAINKIT_API void appendUint64(std::string& out, std::uint64_t n, bool neg);
CHAINKIT_API void appendFloat(std::string& out, double d);

}  // namespace chainkit::log::text
