// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// Striped integer cells: one cache line per stripe, the total summed when
/// read. A thread holds a slot of its own while it runs, and only that thread
/// writes the slot's cell in every striped value, so an add is a plain load
/// and store (no locked instruction, no line shared with another writer).
/// Threads beyond the slots there are share a few extra cells, with atomic
/// adds.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace chainkit::metrics::detail {

/// A cache line: the unit that two cores fight over.
inline constexpr std::size_t lineSize = 64;

struct alignas(lineSize) Cell {
    std::atomic<std::int64_t> v{0};
};

/// The number of slots a thread can hold alone: the CPU count rounded up to a
/// power of two, at least 16 and at most 256; fixed on the first call.
CHAINKIT_API unsigned stripeCount() noexcept;
/// The cells that threads without a slot of their own share.
inline constexpr unsigned sharedCells = 4;

/// The calling thread's slot plus one; 0 until the thread's first update.
/// Below `stripeCount()` a slot is the thread's alone; from there on up to
/// `sharedCells` more, shared.
inline thread_local constinit unsigned threadSlot = 0;

/// Gives the calling thread a free slot of its own, handed back when the
/// thread ends, or a shared one when none is free; returns it.
CHAINKIT_API unsigned assignSlot() noexcept;

/// The calling thread's slot.
inline unsigned slot() noexcept {
    const unsigned s = threadSlot;
    if (s != 0) [[likely]]
        return s - 1;
    return assignSlot();
}

/// A 64-bit integer striped over `stripeCount() + sharedCells` cells. Adds
/// are exact; a sum read while others add sees each add entirely or not at
/// all. Totals wrap around past the 64-bit range.
class CHAINKIT_API StripedInt {
public:
    StripedInt();
    StripedInt(const StripedInt&) = delete;
    StripedInt& operator=(const StripedInt&) = delete;

    void add(std::int64_t n) noexcept {
        const unsigned s = slot();
        std::atomic<std::int64_t>& c = cells_[s].v;
        if (s < own_) {
            // This thread is the cell's only writer.
            c.store(static_cast<std::int64_t>(
                        static_cast<std::uint64_t>(c.load(std::memory_order_relaxed)) +
                        static_cast<std::uint64_t>(n)),
                    std::memory_order_relaxed);
        } else {
            c.fetch_add(n, std::memory_order_relaxed);
        }
    }
    std::int64_t sum() const noexcept;
    /// Back to zero: later sums count from the total now.
    void clear() noexcept;

private:
    std::int64_t raw() const noexcept;

    std::unique_ptr<Cell[]> cells_;
    unsigned own_;
    std::atomic<std::int64_t> cleared_{0};
};

}  // namespace chainkit::metrics::detail
