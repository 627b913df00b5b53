#pragma once

#include "chainkit/platform/cxx20.hpp"

/// The handlers the package builds. Layered ones (sync, lazy, stream) hold
/// their layers by value: a stream handler is one object, mutex included.

#include <memory>
#include <utility>

#include "chainkit/log/logger.hpp"
#include "chainkit/platform/io/writer.hpp"

namespace chainkit::log {

/// Does nothing, reports nothing.
std::shared_ptr<Handler> DiscardHandler();

/// Formats each record with `fmtr` and writes the line to `wr` in one write,
/// under a mutex of its own, after evaluating the record's lazy values outside
/// it: lines of concurrent callers never interleave within one writer. The
/// mutex is a `SyncHandler`'s, so a record logged while a line is formatted
/// on the same thread follows that line.
std::shared_ptr<Handler> StreamHandler(std::shared_ptr<io::Writer> wr,
                                       std::shared_ptr<Format> fmtr);

/// Serialises calls into `h` under a new mutex of its own, released also when
/// `h` throws. A record logged through the same handler while it is busy on
/// the same thread (a value whose text logs) does not wait for the mutex that
/// thread holds: it is kept as an `OwnedRecord` and handed to `h` after the
/// record in progress, so a stream handler writes the inner line after the
/// outer one, each whole.
std::shared_ptr<Handler> SyncHandler(std::shared_ptr<Handler> h);

/// Passes to `h` the records at `maxLvl` or more severe and drops the others;
/// loggers build no record at a level it drops.
std::shared_ptr<Handler> LvlFilterHandler(Lvl maxLvl, std::shared_ptr<Handler> h);

/// Replaces each `Lazy` in a value position of the record's context by its
/// function's result (an error value when it has none; then the record gains
/// one pair LOG_ERROR="bad lazy"), then passes the record to `h`. A result that
/// is a call stack is trimmed to the frames from the record's call site on,
/// without the runtime's frames at its end.
std::shared_ptr<Handler> LazyHandler(std::shared_ptr<Handler> h);

/// The value of `lz`: its function's one result, or a list of its several
/// results; or an error when `Fn` holds no function, one that takes
/// parameters, or one without results.
[[nodiscard]] std::pair<Value, chainkit::Error> evaluateLazy(const Lazy& lz);

}  // namespace chainkit::log
