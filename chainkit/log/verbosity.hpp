// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Per-file verbosity: one level for every call site, raised for the source
/// files that patterns name, decided where the call is made, before any
/// record is built.

#include <string_view>

#include "chainkit/log/logger.hpp"

namespace chainkit::log {

/// From now on the level operations (`Info`, `logger::Debug`, ...) of every
/// logger let through records at `global` or more severe, and at a call
/// written in a file that a pattern matches, records up to that pattern's
/// level (the highest, when several match; a pattern never lowers).
/// `patterns` is a comma-separated list of PATTERN=LEVEL, such as
/// "rollup/*=5,chainkit/log/json.cpp=dbug": a level is a digit 0 to 5 or a
/// name as `LvlFromString` reads it; a pattern matches the end of a source
/// path from a '/' on (or the whole path), and '*' matches any run of
/// characters, '/' included. A handler still drops what it does not take.
/// A bad list is an error and changes nothing. Under a setting, each calling
/// file's level is looked up once and cached: a call then costs one load and
/// one compare, whether a pattern names its file or not.
[[nodiscard]] CHAINKIT_API chainkit::Error SetVerbosity(Lvl global, std::string_view patterns = {});

/// Every level on at every call site again, as at start-up.
CHAINKIT_API void ClearVerbosity();

/// The level a call in `file` runs at under the current setting (LvlTrace
/// when none is set).
CHAINKIT_API Lvl VerbosityAt(std::string_view file);

}  // namespace chainkit::log
