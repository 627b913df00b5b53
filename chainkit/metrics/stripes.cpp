#include "chainkit/metrics/detail/stripes.hpp"

#include <atomic>
#include <thread>

namespace chainkit::metrics::detail {

namespace {

constexpr unsigned maxStripes = 256;

/// Bit i set: slot i is held by a running thread.
std::atomic<std::uint64_t> held[maxStripes / 64];
std::atomic<unsigned> nextShared{0};

unsigned sharedSlot() noexcept {
    return stripeCount() + nextShared.fetch_add(1, std::memory_order_relaxed) % sharedCells;
}

/// Hands the thread's own slot back when it ends. Counts made after that, by
/// later thread-exit code, go to a shared cell: the slot may have a new owner.
struct Release {
    unsigned slot = ~0u;
    ~Release() {
        if (slot == ~0u) return;
        threadSlot = sharedSlot() + 1;
        // Release: the next owner sees this thread's last stores to the cells.
        held[slot / 64].fetch_and(~(std::uint64_t{1} << (slot % 64)), std::memory_order_release);
    }
};

}  // namespace

unsigned stripeCount() noexcept {
    static const unsigned n = [] {
        const unsigned cpus = std::thread::hardware_concurrency();
        unsigned p = 16;
        while (p < cpus && p < maxStripes) p <<= 1;
        return p;
    }();
    return n;
}

unsigned assignSlot() noexcept {
    const unsigned n = stripeCount();
    for (unsigned w = 0; w * 64 < n; ++w) {
        const std::uint64_t all =
            n - w * 64 >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (n - w * 64)) - 1;
        std::uint64_t cur = held[w].load(std::memory_order_relaxed);
        while ((cur & all) != all) {
            const auto bit = static_cast<unsigned>(__builtin_ctzll(~cur));
            // Acquire: this thread sees the last stores of the slot's owner before.
            if (held[w].compare_exchange_weak(cur, cur | (std::uint64_t{1} << bit),
                                              std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
                const unsigned s = w * 64 + bit;
                thread_local Release release;
                release.slot = s;
                threadSlot = s + 1;
                return s;
            }
        }
    }
    const unsigned s = sharedSlot();
    threadSlot = s + 1;
    return s;
}

StripedInt::StripedInt() : cells_(new Cell[stripeCount() + sharedCells]), own_(stripeCount()) {}

std::int64_t StripedInt::raw() const noexcept {
    std::uint64_t s = 0;
    for (unsigned i = 0; i < own_ + sharedCells; ++i)
        s += static_cast<std::uint64_t>(cells_[i].v.load(std::memory_order_relaxed));
    return static_cast<std::int64_t>(s);
}

std::int64_t StripedInt::sum() const noexcept {
    return static_cast<std::int64_t>(
        static_cast<std::uint64_t>(raw()) -
        static_cast<std::uint64_t>(cleared_.load(std::memory_order_relaxed)));
}

void StripedInt::clear() noexcept {
    cleared_.store(raw(), std::memory_order_relaxed);
}

}  // namespace chainkit::metrics::detail

#include "chainkit/metrics/detail/hotcold.hpp"

namespace chainkit::metrics::detail {

bool Settled(const std::atomic<std::uint64_t>& done, std::uint64_t want,
             std::chrono::steady_clock::time_point deadline) noexcept {
    // A writer that runs finishes within a few of these; the clock is read
    // every 16, so a deadline past costs the last stripes 16 checks each.
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            if (done.load(std::memory_order_acquire) == want) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        // No yield: on a busy machine it could give the CPU away for longer
        // than the whole budget.
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

}  // namespace chainkit::metrics::detail
