#pragma once

/// Striped integer cells: one cache line per stripe, each thread adding to the
/// stripe of its own slot, the total summed when read. Threads that share no
/// stripe share no cache line, so adds from many threads do not contend.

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

/// The number of stripes every striped value has: the CPU count rounded up to
/// a power of two, at least 16 and at most 256; fixed on the first call.
unsigned stripeCount() noexcept;

/// The calling thread's slot plus one; 0 until the thread's first update.
inline thread_local constinit unsigned threadSlot = 0;

/// Gives the calling thread the next slot, round robin, so that up to
/// `stripeCount()` threads each have a stripe of their own.
unsigned assignSlot() noexcept;

/// The calling thread's slot, any unsigned number; masked by each user.
inline unsigned slot() noexcept {
    const unsigned s = threadSlot;
    if (s != 0) [[likely]]
        return s - 1;
    return assignSlot();
}

/// A 64-bit integer striped over `stripeCount()` cells. Adds are exact; a sum
/// read while others add sees each add entirely or not at all.
class StripedInt {
public:
    StripedInt();
    StripedInt(const StripedInt&) = delete;
    StripedInt& operator=(const StripedInt&) = delete;

    void add(std::int64_t n) noexcept {
        cells_[slot() & mask_].v.fetch_add(n, std::memory_order_relaxed);
    }
    std::int64_t sum() const noexcept;
    /// Zeroes every stripe; adds racing with it land before or after it.
    void clear() noexcept;

private:
    std::unique_ptr<Cell[]> cells_;
    unsigned mask_;
};

}  // namespace chainkit::metrics::detail
