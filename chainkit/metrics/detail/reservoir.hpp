#pragma once

// The store of a reservoir histogram (internal to the package): striped
// priority samples, one per stripe, merged when read. An update's value goes
// into its stripe's sample with priority w / u (u uniform in (0, 1], w =
// e^(alpha * seconds since the landmark), w = 1 for a uniform sample); a
// sample keeps the values of the highest priorities. The union of the
// stripes' samples holds the top priorities of all values, so the merged
// sample is the one a single reservoir would keep.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "chainkit/metrics/detail/stripes.hpp"
#include "chainkit/metrics/histogram.hpp"

namespace chainkit::metrics::detail {

class CHAINKIT_API HistogramCore {
public:
    explicit HistogramCore(Sample s);
    ~HistogramCore();

    void update(std::int64_t v) noexcept;
    std::int64_t count() const noexcept { return count_.sum(); }
    HistogramSnapshot snapshot() const;
    void clear() noexcept;

private:
    struct Item {
        double priority;
        std::int64_t value;
    };
    struct alignas(lineSize) Stripe {
        std::atomic<bool> locked{false};
        /// The lowest priority kept once the sample is full, else 0: values
        /// of no higher priority are turned away without the lock.
        std::atomic<double> threshold{0};
        /// Seconds (on the coarse monotonic clock) that priorities count from.
        std::atomic<double> landmark{0};
        std::vector<Item> heap;  // a min-heap by priority, under `locked`
        void lock() noexcept;
        void unlock() noexcept { locked.store(false, std::memory_order_release); }
    };

    void insert(Stripe& s, double now, double u, std::int64_t v) noexcept;

    const Sample sample_;
    const double alpha_;         // the sample's Alpha, 0 for a uniform one
    const double rescaleAfter_;  // seconds from a landmark to the next
    StripedInt count_, sum_;
    std::unique_ptr<Stripe[]> stripes_;
    const unsigned mask_;
};

}  // namespace chainkit::metrics::detail
