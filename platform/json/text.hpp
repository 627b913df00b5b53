#pragma once

/// String contents and object keys as the decoder sees them, and strings as
/// the writer puts them.

#include <cstddef>
#include <string>
#include <string_view>
#include "platform/cxx20.hpp"  // CHAINKIT_API

namespace chainkit::json::detail {

/// Appends the text of a checked string's content (what stands between its
/// quotes) to `out` with escapes resolved. A lone or unpaired surrogate
/// escape, and every byte that does not begin a valid UTF-8 sequence, become
/// U+FFFD, so the result is always valid UTF-8.
CHAINKIT_API void appendUnquoted(std::string_view content, std::string& out);

/// Appends `text` as a JSON string, quotes included: '"', '\\' and every
/// byte below 0x20 escaped ("\n", "\r" and "\t" as such, the others as
/// "\u00XX"), everything else as it is, except that every byte which does not
/// begin a valid UTF-8 sequence becomes U+FFFD, exactly where the reader
/// would put one. So what is written reads back as what `appendUnquoted`
/// makes of `text`, and writing that again gives the same bytes.
CHAINKIT_API void appendQuoted(std::string_view text, std::string& out);

/// The length of what `appendQuoted` appends for `text`.
CHAINKIT_API std::size_t quotedSize(std::string_view text) noexcept;

/// Key equality after simple case folding of both sides: ASCII letters without
/// regard to case, every other character by its Unicode simple case folding,
/// so that U+212A KELVIN SIGN matches "k" and U+017F LONG S matches "s".
/// Both sides must be valid UTF-8.
CHAINKIT_API bool foldEqual(std::string_view a, std::string_view b);

}  // namespace chainkit::json::detail
