// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// The hot and cold shards of a striped histogram. Each stripe has a word
/// whose bit 63 names the hot shard and whose low bits count the updates
/// begun on the stripe; a writer adds 1 to it and then updates the shard it
/// names, counting itself done in that shard last. A snapshot flips bit 63
/// and then waits for the updates begun on the old hot shard: they are
/// between two of their own steps, a few nanoseconds, unless a writer was
/// preempted. The wait is bounded: a shard whose writers are not done by the
/// snapshot's deadline stays cold and pending, out of this snapshot (which
/// is still whole: every update in it entirely, count equal to the buckets),
/// and a later snapshot takes it once they are done, before it flips the
/// stripe again. So no writer, however long it sleeps, holds a snapshot up
/// for longer than the deadline; its stripe's recent updates show up late.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace chainkit::metrics::detail {

inline constexpr std::uint64_t hotBit = std::uint64_t{1} << 63;
inline constexpr std::uint64_t begunMask = hotBit - 1;

/// How long a snapshot waits, all stripes together, for writers it swapped
/// away from: a writer on a CPU is done within a microsecond, one off it
/// takes a scheduler slice (milliseconds), so longer would not help. A
/// shard left pending before is only looked at: its writer was off the CPU
/// since the snapshot before, and waiting again would cost every snapshot
/// the budget until it runs.
inline constexpr std::chrono::microseconds settleBudget{10};

/// A stripe as the snapshots (one at a time) see it.
struct CHAINKIT_API Drain {
    std::uint64_t swapped = 0;  ///< updates begun on the stripe at its last flip
    std::uint64_t want = 0;     ///< updates the cold shard is to hold when done
    unsigned cold = 0;          ///< the cold shard
    bool pending = false;       ///< the cold shard is not yet taken
    bool late = false;          ///< pending since a snapshot before

    /// Flips the stripe unless its cold shard is still pending. Release: the
    /// next writer on the shard emptied last time sees it so; acquire: this
    /// snapshot sees what the writers before the flip began.
    void flip(std::atomic<std::uint64_t>& stripeWord) noexcept {
        late = pending;
        if (pending) return;
        const std::uint64_t n = stripeWord.fetch_add(hotBit, std::memory_order_acq_rel);
        cold = static_cast<unsigned>(n >> 63);
        want = (n & begunMask) - swapped;
        swapped = n & begunMask;
        pending = true;
    }
};

/// Whether `done` reads `want` (acquire) by `deadline`, checking a few times
/// even past it.
CHAINKIT_API bool Settled(const std::atomic<std::uint64_t>& done, std::uint64_t want,
                          std::chrono::steady_clock::time_point deadline) noexcept;

}  // namespace chainkit::metrics::detail
