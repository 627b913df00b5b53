// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// The platform's fatal logger: one dated line on standard error, then the
/// process ends at once with status 1.

#include <ctime>
#include <string>
#include <string_view>

namespace chainkit::fatal {

/// Writes Line(now, message) to standard error in one write request and ends
/// the process with status 1 through _exit: no exit handlers, destructors or
/// stdio flushing run, so nothing half-torn-down can write after the line.
/// A failed write is ignored. Concurrent callers are serialised; only the
/// first one's line goes out.
[[noreturn]] CHAINKIT_API void Fatal(std::string_view message) noexcept;

/// "YYYY/MM/DD HH:MM:SS " in local time for `when`, the message, and a line
/// feed unless the message already ends in one. The year has at least four
/// digits; every other field exactly two.
CHAINKIT_API std::string Line(std::time_t when, std::string_view message);

}  // namespace chainkit::fatal
