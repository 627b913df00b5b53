// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// The handlers the package builds.

#include <memory>
#include <utility>

#include "chainkit/log/logger.hpp"
#include "chainkit/platform/io/writer.hpp"

namespace chainkit::log {

/// Does nothing, reports nothing.
[[nodiscard]] CHAINKIT_API std::shared_ptr<Handler> DiscardHandler();

/// Evaluates each record's lazy values, formats it with `fmtr` and writes the
/// line to `wr` in one write. No lock is held while the line is formatted (a
/// value's text may log, through this handler or any other); the write is
/// made under one lock per writer object, shared by every stream handler on
/// it (for a `FileWriter`, its own), so lines never interleave within one
/// writer whatever handlers share it. A record logged while this thread
/// formats or writes a line (a value or a writer that logs) is formatted at
/// once and written after that line. A Crit line goes through what the
/// writer buffers (`WriteThrough`): it is in the descriptor when `Log`
/// returns. `Flush` flushes the writer.
[[nodiscard]] CHAINKIT_API std::shared_ptr<Handler> StreamHandler(std::shared_ptr<io::Writer> wr,
                                                                  std::shared_ptr<Format> fmtr);

/// Serialises calls into `h` under a new mutex of its own, released also when
/// `h` throws. A thread that already holds a logging lock (this handler's,
/// another sync handler's, a writer's) never waits for another: the record
/// it logs (a value whose text logs) is kept as an `OwnedRecord`, taking all
/// it shows at once, and handed to `h` after the record in progress, once
/// the thread holds no lock. So no two handlers can wait on each other.
[[nodiscard]] CHAINKIT_API std::shared_ptr<Handler> SyncHandler(std::shared_ptr<Handler> h);

/// Passes to `h` the records at `maxLvl` or more severe and drops the others;
/// loggers build no record at a level it drops.
[[nodiscard]] CHAINKIT_API std::shared_ptr<Handler> LvlFilterHandler(Lvl maxLvl,
                                                                     std::shared_ptr<Handler> h);

/// Replaces each `Lazy` in a value position of the record's context by its
/// function's result (an error value when it has none; then the record gains
/// one pair LOG_ERROR="bad lazy"), then passes the record to `h`. A result that
/// is a call stack is trimmed to the frames from the record's call site on,
/// without the runtime's frames at its end.
[[nodiscard]] CHAINKIT_API std::shared_ptr<Handler> LazyHandler(std::shared_ptr<Handler> h);

/// The value of `lz`: its function's one result, or a list of its several
/// results; or an error when `Fn` holds no function, one that takes
/// parameters, or one without results.
[[nodiscard]] CHAINKIT_API std::pair<Value, chainkit::Error> evaluateLazy(const Lazy& lz);

}  // namespace chainkit::log
