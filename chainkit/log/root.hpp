// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// The root logger, the package-level level operations and `New`, and the
/// package's start-up.

#include <string_view>
#include <utility>

#include "chainkit/log/logger.hpp"

namespace chainkit::log {

/// The logger every package-level operation writes through. Its context is
/// empty; its handler is the discard handler from start-up on, until a
/// program calls `root.SetHandler`.
CHAINKIT_API extern constinit logger root;

/// A logger with the pairs `ctx` (normalised as records are) on the root's
/// slot: it logs wherever the root's handler sends records.
template <class... A>
[[nodiscard]] logger New(A&&... ctx) {
    return root.New(std::forward<A>(ctx)...);
}

/// Log `msg` at the named level with the key/value list `ctx` through the
/// root logger; the record names the caller as its call site. `Crit` logs at
/// LvlCrit and returns. Never fail; build nothing when the root's handler
/// takes no records at that level.
template <class... A>
[[gnu::always_inline]] inline void Trace(message msg, A&&... ctx) {
    root.at(LvlTrace, msg, callsite::Frame::here(), std::forward<A>(ctx)...);
}
/// As `Trace`, at LvlDebug.
template <class... A>
[[gnu::always_inline]] inline void Debug(message msg, A&&... ctx) {
    root.at(LvlDebug, msg, callsite::Frame::here(), std::forward<A>(ctx)...);
}
/// As `Trace`, at LvlInfo.
template <class... A>
[[gnu::always_inline]] inline void Info(message msg, A&&... ctx) {
    root.at(LvlInfo, msg, callsite::Frame::here(), std::forward<A>(ctx)...);
}
/// As `Trace`, at LvlWarn.
template <class... A>
[[gnu::always_inline]] inline void Warn(message msg, A&&... ctx) {
    root.at(LvlWarn, msg, callsite::Frame::here(), std::forward<A>(ctx)...);
}
/// As `Trace`, at LvlError.
template <class... A>
[[gnu::always_inline]] inline void Error(message msg, A&&... ctx) {
    root.at(LvlError, msg, callsite::Frame::here(), std::forward<A>(ctx)...);
}
/// As `Trace`, at LvlCrit.
template <class... A>
[[gnu::always_inline]] inline void Crit(message msg, A&&... ctx) {
    root.at(LvlCrit, msg, callsite::Frame::here(), std::forward<A>(ctx)...);
}

/// The package's start-up, once, before any code that logs: the padding
/// memory, the root's handler slot, the two stream handlers, then the discard
/// handler on the root. Later calls do nothing.
CHAINKIT_API void init();

}  // namespace chainkit::log
