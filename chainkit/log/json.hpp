// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// A JSON line format beside logfmt, for log pipelines: one compact JSON
/// object a record, then a line feed.

#include <memory>

#include "chainkit/log/logger.hpp"

namespace chainkit::log {

/// A new formatter of records into JSON lines: the keys "t" (the time layout),
/// "lvl" (the level's text) and "msg", then the context pairs in order, with
/// a pair whose key is no string under "LOG_ERROR"; a context key already in
/// the line (a fixed one, an earlier pair's) gets "ctx." in front (the
/// record's `Ctx` key name) until it is new, so no key appears twice. Integers (big ones too)
/// and finite floats are numbers (floats in the shortest form that reads back at their own width),
/// NaN and the infinities the strings "NaN", "+Inf" and "-Inf"; booleans are booleans, absent
/// values and absent references null, lists arrays; strings, errors, time points and every other
/// value's text (its error text, else `String`, else its verbose form) are strings. Strings are
/// escaped as the JSON writer writes them, so bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] CHAINKIT_API std::shared_ptr<Format> JSONFormat();

}  // namespace chainkit::log
