#include "chainkit/metrics/detail/stripes.hpp"

#include <atomic>
#include <thread>

namespace chainkit::metrics::detail {

namespace {
std::atomic<unsigned> nextSlot{0};
}

unsigned stripeCount() noexcept {
    static const unsigned n = [] {
        const unsigned cpus = std::thread::hardware_concurrency();
        unsigned p = 16;
        while (p < cpus && p < 256) p <<= 1;
        return p;
    }();
    return n;
}

unsigned assignSlot() noexcept {
    const unsigned s = nextSlot.fetch_add(1, std::memory_order_relaxed);
    threadSlot = s + 1;
    return s;
}

StripedInt::StripedInt() : cells_(new Cell[stripeCount()]), mask_(stripeCount() - 1) {}

std::int64_t StripedInt::sum() const noexcept {
    // Unsigned: a total past the 64-bit range wraps instead of trapping.
    std::uint64_t s = 0;
    for (unsigned i = 0; i <= mask_; ++i)
        s += static_cast<std::uint64_t>(cells_[i].v.load(std::memory_order_relaxed));
    return static_cast<std::int64_t>(s);
}

void StripedInt::clear() noexcept {
    for (unsigned i = 0; i <= mask_; ++i) cells_[i].v.store(0, std::memory_order_relaxed);
}

}  // namespace chainkit::metrics::detail
