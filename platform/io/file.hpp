// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Replacing a file whole, so that a reader sees the old bytes or the new
/// ones and never a part.

#include <string>
#include <string_view>

#include "chainkit/platform/error/error.hpp"

namespace chainkit::io {

/// Writes `bytes` to a new file beside `path` (a hidden name in the same
/// directory, so the rename cannot cross file systems and no reader that
/// matches on the name's ending picks it up), flushes it to the device, renames
/// it onto `path` and flushes the directory. The file gets mode 0666 less the
/// umask, as a plain create would. On failure `path` is left as it was, no
/// temporary file remains, and the error names the step and the file, such as
/// "create /run/x/.m.prom.4711.0: No such file or directory" or
/// "write /run/x/m.prom: No space left on device".
///
/// Only a regular file is replaced, or a missing one created: a directory,
/// a device, a FIFO or a socket at `path` is refused with nothing changed
/// ("replace /dev/null: a character device, not a regular file"). A
/// symbolic link is followed to the file it names (through a chain of
/// them), and that file is the one replaced, beside itself; the link stays.
CHAINKIT_API Error WriteFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace chainkit::io
