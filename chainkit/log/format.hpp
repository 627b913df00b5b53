// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// The logfmt line: "t=... lvl=info msg=... key=value ...\n", values padded
/// per key to the widest seen so far, numbers grouped by thousands, strings
/// quoted when they hold anything but plain visible ASCII.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "chainkit/log/logger.hpp"
#include "chainkit/platform/lifetime/forever.hpp"

namespace chainkit {
class BigInt;
}

namespace chainkit::log {

/// The widest value the padding memory takes in.
inline constexpr int termCtxMaxPadding = 40;

/// A new formatter of records into logfmt lines.
[[nodiscard]] CHAINKIT_API std::shared_ptr<Format> LogfmtFormat();

/// Appends the pairs of `ctx` (keys at even positions; a key that is no
/// string is written as LOG_ERROR) and a line feed to `buf`. `color` > 0
/// wraps keys in that terminal colour; `term` prefers `TerminalString`.
CHAINKIT_API void logfmt(std::string& buf, std::span<const Value> ctx, int color, bool term);

/// The text a value gets after "key=".
CHAINKIT_API std::string formatLogfmtValue(const Value& v, bool term);

/// Time points as their layout text, values with an error text or `String` as
/// that text ("nil" for an absent reference), anything else unchanged.
CHAINKIT_API Value formatShared(const Value& v);

/// Decimal text, grouped by thousands from 100000 in magnitude on.
CHAINKIT_API std::string FormatLogfmtInt64(std::int64_t n);
/// Decimal text, grouped by thousands from 100000 on.
CHAINKIT_API std::string FormatLogfmtUint64(std::uint64_t n);
/// FormatLogfmtUint64's text for `n`, with a '-' in front when `neg`.
CHAINKIT_API std::string formatLogfmtUint64(std::uint64_t n, bool neg);
/// Decimal text; beyond 64 bits always grouped.
CHAINKIT_API std::string formatLogfmtBigInt(const BigInt& n);

/// `s` itself, or quoted and escaped when it holds a character below '#',
/// above '~', or '='.
CHAINKIT_API std::string escapeString(std::string_view s);

/// A stream handler over standard output, with its own logfmt formatter;
/// built at start-up, installed nowhere.
CHAINKIT_API extern Forever<std::shared_ptr<Handler>> StdoutHandler;
/// The same over standard error.
CHAINKIT_API extern Forever<std::shared_ptr<Handler>> StderrHandler;

}  // namespace chainkit::log
