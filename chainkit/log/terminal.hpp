// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// A line format for people at a terminal: the level, the local time to the
/// millisecond, the message in a column of its own, then the pairs as logfmt
/// writes them:
///
///     INFO  [12-21|18:42:46.123] served                                   status=200 bytes=123,456

#include <memory>

#include "chainkit/log/logger.hpp"
#include "chainkit/platform/io/writer.hpp"

namespace chainkit::log {

/// The column the pairs start after: shorter messages are padded to it when
/// pairs follow.
inline constexpr int termMsgJust = 40;

/// A new formatter of records into terminal lines. With `color`, the level
/// and the keys are coloured by level (crit magenta, error red, warn yellow,
/// info green, debug cyan, trace blue). Values that offer `TerminalString`
/// show it. A message holding anything that does not print as itself
/// (control characters, bytes that are not UTF-8) is quoted and escaped as
/// logfmt quotes strings, so no record can move the cursor or change colours.
[[nodiscard]] CHAINKIT_API std::shared_ptr<Format> TerminalFormat(bool color);

/// Whether lines to `fd` should be coloured: `fd` is a terminal and the
/// environment's NO_COLOR is unset or empty.
CHAINKIT_API bool UseColor(int fd);

/// A stream handler on `wr` that writes terminal lines when its descriptor is
/// a terminal (coloured as `UseColor` says) and logfmt lines otherwise.
[[nodiscard]] CHAINKIT_API std::shared_ptr<Handler> AutoStreamHandler(
    std::shared_ptr<io::FdWriter> wr);

}  // namespace chainkit::log
