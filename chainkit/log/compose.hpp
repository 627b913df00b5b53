// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Handlers made of handlers: fan-out, failover, filters, and the caller's
/// place added to the record.
///
/// A handler reports failure the one way every handler does: its `Log`
/// returns an error. The logger drops it, so the code that logs never sees
/// one; a handler above it (failover, fan-out) does, and acts on it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chainkit/log/logger.hpp"

namespace chainkit::log {

/// Every record to each of `hs`, in order, one after the other with the
/// same record (what one changes, the next sees). Returns the first error;
/// the others still get the record. Takes a level when any of them does.
[[nodiscard]] CHAINKIT_API std::shared_ptr<Handler> MultiHandler(
    std::vector<std::shared_ptr<Handler>> hs);

/// Each record to the first of `hs`; when it returns an error, to the next,
/// and so on until one takes it. Returns no error once one took it, else the
/// last handler's error. Takes a level when any of them does.
[[nodiscard]] CHAINKIT_API std::shared_ptr<Handler> FailoverHandler(
    std::vector<std::shared_ptr<Handler>> hs);

/// The records for which `pred` is true go on to `h`; others are dropped
/// without error.
[[nodiscard]] CHAINKIT_API std::shared_ptr<Handler> FilterHandler(
    std::function<bool(const Record&)> pred, std::shared_ptr<Handler> h);

/// The records that hold the pair `key`=`value` go on to `h`. The fixed keys
/// (the record's key names) match the message as a string and the level as a
/// `Lvl` or as its text ("info"); a context key matches when some pair has
/// that key and a value equal to `value` (same type and content).
[[nodiscard]] CHAINKIT_API std::shared_ptr<Handler> MatchFilterHandler(std::string key, Value value,
                                                                       std::shared_ptr<Handler> h);

/// Adds the pair caller="file:line" (the source file's base name and the
/// line of the logging call), then passes the record to `h`.
[[nodiscard]] CHAINKIT_API std::shared_ptr<Handler> CallerFileHandler(std::shared_ptr<Handler> h);

/// Adds the pair `fn=<name of the function that logged>`, then passes on.
[[nodiscard]] CHAINKIT_API std::shared_ptr<Handler> CallerFuncHandler(std::shared_ptr<Handler> h);

/// Adds the pair stack=[file:line ...] (a list of texts): the thread's call
/// stack from the logging call outwards, without the logger's own frames
/// before it nor the runtime's after the program's, then passes on. Frames
/// are read from the program's debug information (-g): where the logging
/// call's code has none, the list is empty; frames of other code without it
/// are left out.
[[nodiscard]] CHAINKIT_API std::shared_ptr<Handler> CallerStackHandler(std::shared_ptr<Handler> h);

}  // namespace chainkit::log
