// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// A handler in front of any handler that takes records off the logging
/// threads: a bounded queue and one writer thread.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "chainkit/log/logger.hpp"

namespace chainkit::log {

/// What `Log` does when the queue is full.
enum class Overflow {
    Block,       ///< wait for room: nothing is lost
    DropNewest,  ///< drop the record being logged
    DropOldest,  ///< drop the oldest queued record to make room
};

/// How `AsyncHandler` queues records.
struct CHAINKIT_API AsyncOptions {
    /// Records the queue holds; at least 1.
    std::size_t capacity = 8192;
    /// What `Log` does when the queue is full.
    Overflow overflow = Overflow::Block;
};

/// The handler `AsyncHandler` makes. `Log` keeps an `OwnedRecord` of the
/// record (its lazy values and every text it shows taken at once, on the
/// logging thread) and queues it; the writer thread hands the records to the
/// next handler in order, several at a time through `LogBatch`. Errors of the
/// next handler are dropped there. Dropped records are counted and, when the
/// queue next runs empty, reported to the next handler as one record at
/// LvlWarn: msg "Dropped log records" with the pair dropped=N. Everything
/// still queued is handled before the handler is destroyed and at normal
/// exit, whoever still holds it. A record logged on the writer thread itself
/// (the next handler's values log) goes straight to the next handler.
///
/// A record at LvlCrit is never dropped nor waits for room, whatever the
/// policy: once the batch the writer thread is handing over (if any) is
/// done, the logging thread itself hands the next handler what is queued
/// (from where it lies) and the report of what was dropped, then the Crit
/// record itself, not copied, through `LogBatchThen`, and returns when that
/// is handled (its error is `Log`'s; a fault of its values' texts is the
/// caller's, as with a synchronous handler); a stream handler writes them in
/// one write, through its writer's buffer. So Crit costs one synchronous
/// write of what was queued before it.
///
/// After fork(2) the child has no writer thread: what the parent had queued
/// is the parent's to write, and each record the child logs is handed on
/// at once, as Crit is, so the child neither hangs nor loses a record.
class CHAINKIT_API Async final : public Handler {
public:
    ~Async() override;
    Async(const Async&) = delete;
    Async& operator=(const Async&) = delete;

    /// Queues a copy of `r` (see above); the error is the next handler's only where
    /// it handles `r` at once (Crit, the writer thread, after fork), otherwise none.
    chainkit::Error Log(Record& r) override;
    bool Enabled(Lvl l) const noexcept override;

    /// Returns once every record queued before the call has been handled (or
    /// dropped by DropOldest) and the next handler flushed (its error). On
    /// the writer thread it returns at once.
    chainkit::Error Flush() override;

    /// Records dropped so far, in total.
    std::uint64_t Dropped() const;

    struct core;
    /// Made by `AsyncHandler`; `core` is internal.
    explicit Async(std::shared_ptr<core> c);

private:
    std::shared_ptr<core> c_;
};

/// An asynchronous handler in front of `h`. Its writer thread starts with the
/// first record it queues (if no thread can be had, each record is handed on
/// at once, as Crit is).
[[nodiscard]] CHAINKIT_API std::shared_ptr<Async> AsyncHandler(std::shared_ptr<Handler> h,
                                                               AsyncOptions opts = {});

}  // namespace chainkit::log
