// Bucketed histograms. Each stripe has two shards, hot and cold: writers add
// to the hot one without locks and then count themselves done in it; a
// snapshot swaps the two, waits until every writer that began on the old hot
// shard is done, reads it whole, and folds it into the new hot shard. So a
// snapshot sees each update entirely or not at all, and writers never wait.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "chainkit/metrics/detail/stripes.hpp"
#include "chainkit/metrics/histogram.hpp"

namespace chainkit::metrics {

constinit const FixedError ErrBadBuckets{
    "metrics: bucket upper bounds must be finite and strictly increasing"};

std::vector<std::uint64_t> BucketSnapshot::Cumulative() const {
    std::vector<std::uint64_t> out(Counts.size());
    std::uint64_t run = 0;
    for (std::size_t i = 0; i < Counts.size(); ++i) out[i] = run += Counts[i];
    return out;
}

double BucketSnapshot::Mean() const noexcept {
    return Count == 0 ? 0 : Sum / static_cast<double>(Count);
}

namespace detail {

class BucketCore {
public:
    explicit BucketCore(std::vector<double> bounds)
        : bounds_(std::move(bounds)),
          shardWords_(fixedWords + bounds_.size() + 1),
          // The stripe's word, two shards, whole cache lines.
          stride_((1 + 2 * shardWords_ + lineWords - 1) / lineWords * lineWords),
          mask_(stripeCount() - 1),
          words_(
              std::make_unique<std::atomic<std::uint64_t>[]>(stride_ * (mask_ + 1) + lineWords)) {
        // Start on a line of its own: stripes share no line.
        const auto addr = reinterpret_cast<std::uintptr_t>(words_.get());
        base_ = (lineSize - addr % lineSize) % lineSize / sizeof(std::uint64_t);
        for (unsigned s = 0; s <= mask_; ++s)
            for (unsigned h = 0; h < 2; ++h) reset(shard(s, h));
    }

    void update(double v) noexcept {
        const unsigned s = slot() & mask_;
        const std::uint64_t n = stripeWord(s).fetch_add(1, std::memory_order_acq_rel);
        std::atomic<std::uint64_t>* sh = shard(s, static_cast<unsigned>(n >> 63));
        // NaN goes to +Inf, as it does in Prometheus.
        const auto b = static_cast<std::size_t>(
            std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
        sh[fixedWords + (std::isnan(v) ? bounds_.size() : b)].fetch_add(1,
                                                                        std::memory_order_relaxed);
        addDouble(sh[sumWord], v);
        lowerTo(sh[minWord], v);
        raiseTo(sh[maxWord], v);
        sh[countWord].fetch_add(1, std::memory_order_release);
    }

    std::uint64_t count() const noexcept {
        std::uint64_t c = 0;
        for (unsigned s = 0; s <= mask_; ++s)
            c += stripeWord(s).load(std::memory_order_relaxed) & countMask;
        return c;
    }

    BucketSnapshot snapshot() {
        BucketSnapshot out;
        out.UpperBounds = bounds_;
        out.Counts.assign(bounds_.size() + 1, 0);
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        const std::lock_guard lk(mu_);
        for (unsigned s = 0; s <= mask_; ++s) {
            const std::uint64_t n =
                stripeWord(s).fetch_add(std::uint64_t{1} << 63, std::memory_order_acq_rel);
            std::atomic<std::uint64_t>* cold = shard(s, static_cast<unsigned>(n >> 63));
            std::atomic<std::uint64_t>* hot = shard(s, static_cast<unsigned>(n >> 63) ^ 1);
            // Writers that began on this shard are between two of their own
            // steps: a short wait, unless one was preempted.
            for (unsigned spins = 0;
                 cold[countWord].load(std::memory_order_acquire) != (n & countMask);) {
                if (++spins > 64) std::this_thread::yield();
            }
            out.Count += cold[countWord].load(std::memory_order_relaxed);
            out.Sum += std::bit_cast<double>(cold[sumWord].load(std::memory_order_relaxed));
            const double cmin =
                std::bit_cast<double>(cold[minWord].load(std::memory_order_relaxed));
            const double cmax =
                std::bit_cast<double>(cold[maxWord].load(std::memory_order_relaxed));
            lo = std::min(lo, cmin);
            hi = std::max(hi, cmax);
            for (std::size_t b = 0; b <= bounds_.size(); ++b)
                out.Counts[b] += cold[fixedWords + b].load(std::memory_order_relaxed);
            // Fold into the new hot shard, which holds the whole history again.
            for (std::size_t b = 0; b <= bounds_.size(); ++b)
                hot[fixedWords + b].fetch_add(cold[fixedWords + b].load(std::memory_order_relaxed),
                                              std::memory_order_relaxed);
            addDouble(hot[sumWord],
                      std::bit_cast<double>(cold[sumWord].load(std::memory_order_relaxed)));
            lowerTo(hot[minWord], cmin);
            raiseTo(hot[maxWord], cmax);
            hot[countWord].fetch_add(cold[countWord].load(std::memory_order_relaxed),
                                     std::memory_order_release);
            reset(cold);
        }
        // Neither bound moves without a value that is not NaN.
        if (lo <= hi) {
            out.Min = lo;
            out.Max = hi;
        }
        return out;
    }

private:
    static constexpr std::size_t lineWords = lineSize / sizeof(std::uint64_t);
    static constexpr std::uint64_t countMask = (std::uint64_t{1} << 63) - 1;
    // A shard: completed updates, sum, min, max, then the buckets, +Inf last.
    static constexpr std::size_t countWord = 0, sumWord = 1, minWord = 2, maxWord = 3,
                                 fixedWords = 4;

    /// Bit 63: the hot shard; below: updates begun on the stripe.
    std::atomic<std::uint64_t>& stripeWord(unsigned s) const noexcept {
        return words_[base_ + s * stride_];
    }
    std::atomic<std::uint64_t>* shard(unsigned s, unsigned h) const noexcept {
        return &words_[base_ + s * stride_ + 1 + h * shardWords_];
    }

    void reset(std::atomic<std::uint64_t>* sh) noexcept {
        for (std::size_t i = 0; i < shardWords_; ++i) sh[i].store(0, std::memory_order_relaxed);
        sh[minWord].store(std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity()),
                          std::memory_order_relaxed);
        sh[maxWord].store(std::bit_cast<std::uint64_t>(-std::numeric_limits<double>::infinity()),
                          std::memory_order_relaxed);
    }

    static void addDouble(std::atomic<std::uint64_t>& w, double d) noexcept {
        std::uint64_t old = w.load(std::memory_order_relaxed);
        while (!w.compare_exchange_weak(
            old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + d),
            std::memory_order_relaxed)) {
        }
    }
    static void lowerTo(std::atomic<std::uint64_t>& w, double d) noexcept {
        std::uint64_t old = w.load(std::memory_order_relaxed);
        while (d < std::bit_cast<double>(old) &&
               !w.compare_exchange_weak(old, std::bit_cast<std::uint64_t>(d),
                                        std::memory_order_relaxed)) {
        }
    }
    static void raiseTo(std::atomic<std::uint64_t>& w, double d) noexcept {
        std::uint64_t old = w.load(std::memory_order_relaxed);
        while (d > std::bit_cast<double>(old) &&
               !w.compare_exchange_weak(old, std::bit_cast<std::uint64_t>(d),
                                        std::memory_order_relaxed)) {
        }
    }

    const std::vector<double> bounds_;
    const std::size_t shardWords_, stride_;
    const unsigned mask_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
    std::size_t base_ = 0;
    std::mutex mu_;  // one snapshot at a time
};

}  // namespace detail

void BucketHistogram::update(double v) const noexcept {
    h_->update(v);
}

std::uint64_t BucketHistogram::Count() const noexcept {
    return h_ ? h_->count() : 0;
}

BucketSnapshot BucketHistogram::Snapshot() const {
    return h_ ? h_->snapshot() : BucketSnapshot{};
}

std::pair<BucketHistogram, Error> NewBucketHistogram(std::vector<double> upperBounds, Gate g) {
    for (std::size_t i = 0; i < upperBounds.size(); ++i) {
        if (!std::isfinite(upperBounds[i]) || (i > 0 && !(upperBounds[i - 1] < upperBounds[i])))
            return Fail{ErrBadBuckets};
    }
    if (!Live(g)) return {BucketHistogram(), Error()};
    return Ok(BucketHistogram(std::make_shared<detail::BucketCore>(std::move(upperBounds))));
}

std::vector<double> DefBuckets() {
    return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
}

std::vector<double> LinearBuckets(double start, double width, std::size_t count) {
    std::vector<double> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(start + static_cast<double>(i) * width);
    return out;
}

std::vector<double> ExponentialBuckets(double start, double factor, std::size_t count) {
    std::vector<double> out;
    out.reserve(count);
    double b = start;
    for (std::size_t i = 0; i < count; ++i, b *= factor) out.push_back(b);
    return out;
}

}  // namespace chainkit::metrics
