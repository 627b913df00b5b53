#pragma once

/// String contents and object keys as the decoder sees them.

#include <string>
#include <string_view>

namespace chainkit::json::detail {

/// Appends the text of a checked string's content (what stands between its
/// quotes) to `out` with escapes resolved. A lone or unpaired surrogate
/// escape, and every byte that does not begin a valid UTF-8 sequence, become
/// U+FFFD, so the result is always valid UTF-8.
void appendUnquoted(std::string_view content, std::string& out);

/// Key equality after simple case folding of both sides: ASCII letters without
/// regard to case, every other character by its Unicode simple case folding,
/// so that U+212A KELVIN SIGN matches "k" and U+017F LONG S matches "s".
/// Both sides must be valid UTF-8.
bool foldEqual(std::string_view a, std::string_view b);

}  // namespace chainkit::json::detail
