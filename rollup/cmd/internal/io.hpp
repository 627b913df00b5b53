#pragma once

/// Whole-buffer reads and writes on file descriptors, for the commands: they
/// print without stdio so that nothing is buffered and nothing needs flushing.

#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.hpp"

namespace rollup::cmd {

/// Writes all of `data` to `fd`. Normally that is one write request; a write
/// interrupted by a signal is repeated, after a short write the rest is
/// written, and a non-blocking descriptor that is full is waited on, so a
/// pipe that takes the line in parts still gets all of it. Fails with the
/// system's reason (strerror) for the first request that fails otherwise, or
/// when a request makes no progress.
chainkit::Error WriteAll(int fd, std::string_view data);

/// Writes "<program>: <text>\n" to standard error in one request; a failure
/// is ignored, as there is nowhere left to report it.
void Complain(std::string_view program, std::string_view text);

/// Reads `fd` to its end into one buffer: a regular file sized by fstat, so
/// one read fills it, anything else (a pipe, a terminal) through a doubling
/// buffer. Fails with the system's reason (strerror), e.g. for a directory.
[[nodiscard]] std::pair<std::string, chainkit::Error> ReadAll(int fd);

}  // namespace rollup::cmd
