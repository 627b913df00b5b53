#pragma once

/// Package-internal pieces of the logfmt line that append into the caller's
/// buffer, so a line is built in one string without temporaries.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace chainkit::log::text {

/// The code point at the front of `s` and its length in bytes; an invalid or
/// cut-short sequence (overlong, surrogate, beyond U+10FFFF) gives length 0.
struct rune {
    char32_t cp;
    std::size_t len;
};
rune decodeRune(std::string_view s) noexcept;

/// Code points in `s`, each invalid byte counting as one.
std::size_t runeCount(std::string_view s) noexcept;

/// Whether every character of `s` shows as itself: the ASCII blank, visible
/// ASCII, and valid UTF-8 letters, marks, numbers, punctuation and symbols.
bool printableText(std::string_view s) noexcept;

/// Appends `s` as escapeString gives it; true when what it appended is all
/// ASCII (then its length in code points is its size).
bool appendEscaped(std::string& out, std::string_view s);

/// Appends `s`, wrapped in the terminal colour `color` when that is above 0.
void appendColored(std::string& out, int color, std::string_view s);

/// Appends the decimal forms.
void appendUint64(std::string& out, std::uint64_t n, bool neg);
void appendFloat(std::string& out, double d);

}  // namespace chainkit::log::text
