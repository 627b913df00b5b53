// Bucketed histograms. Each stripe has two shards, hot and cold
// (detail/hotcold.hpp): writers add to the hot one without locks and then
// count themselves done in it; a snapshot swaps the two, waits a bounded time
// for every writer that began on the old hot shard, adds it whole to the
// stripe's total so far (which only snapshots touch) and empties it. So a
// snapshot sees each update entirely or not at all, and writers never wait.
// A thread with a slot of its own is the only writer of its stripe's hot
// shard and adds with plain loads and stores; threads without one share the
// extra stripes with atomic adds.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

#include "chainkit/metrics/detail/hotcold.hpp"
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
          own_(stripeCount()),
          stripes_(own_ + sharedCells),
          words_(std::make_unique<std::atomic<std::uint64_t>[]>(stride_ * stripes_ + lineWords)),
          totals_(stripes_) {
        // Start on a line of its own: stripes share no line.
        const auto addr = reinterpret_cast<std::uintptr_t>(words_.get());
        base_ = (lineSize - addr % lineSize) % lineSize / sizeof(std::uint64_t);
        for (unsigned st = 0; st < stripes_; ++st) {
            for (unsigned h = 0; h < 2; ++h) reset(shard(st, h));
            totals_[st].buckets.assign(bounds_.size() + 1, 0);
        }
    }

    void update(double v) noexcept {
        const unsigned st = slot();
        // Acquire: a shard emptied by a snapshot is seen empty.
        const std::uint64_t n = stripeWord(st).fetch_add(1, std::memory_order_acquire);
        std::atomic<std::uint64_t>* sh = shard(st, static_cast<unsigned>(n >> 63));
        // NaN goes to +Inf, as it does in Prometheus.
        const std::size_t b =
            std::isnan(v)
                ? bounds_.size()
                : static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) -
                                           bounds_.begin());
        if (st < own_) {
            inc(sh[fixedWords + b]);
            put(sh[sumWord], get(sh[sumWord]) + v);
            if (v < get(sh[minWord])) put(sh[minWord], v);
            if (v > get(sh[maxWord])) put(sh[maxWord], v);
            sh[countWord].store(sh[countWord].load(std::memory_order_relaxed) + 1,
                                std::memory_order_release);
        } else {
            sh[fixedWords + b].fetch_add(1, std::memory_order_relaxed);
            addDouble(sh[sumWord], v);
            lowerTo(sh[minWord], v);
            raiseTo(sh[maxWord], v);
            sh[countWord].fetch_add(1, std::memory_order_release);
        }
    }

    std::uint64_t count() const noexcept {
        std::uint64_t c = 0;
        for (unsigned st = 0; st < stripes_; ++st)
            c += stripeWord(st).load(std::memory_order_relaxed) & begunMask;
        return c;
    }

    BucketSnapshot snapshot() {
        BucketSnapshot out;
        out.UpperBounds = bounds_;
        out.Counts.assign(bounds_.size() + 1, 0);
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        const std::lock_guard lk(mu_);
        // Every stripe flipped first, so that their writers finish meanwhile.
        for (unsigned st = 0; st < stripes_; ++st) totals_[st].drain.flip(stripeWord(st));
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + settleBudget;
        for (unsigned st = 0; st < stripes_; ++st) {
            Total& t = totals_[st];
            // A shard left pending before and done now is taken, and the
            // stripe flipped once more for what came since.
            for (bool again = true; again;) {
                again = t.drain.late;
                std::atomic<std::uint64_t>* cold = shard(st, t.drain.cold);
                if (!Settled(cold[countWord], t.drain.want, t.drain.late ? start : deadline)) break;
                t.count += t.drain.want;
                t.sum += get(cold[sumWord]);
                t.min = std::min(t.min, get(cold[minWord]));
                t.max = std::max(t.max, get(cold[maxWord]));
                for (std::size_t b = 0; b <= bounds_.size(); ++b)
                    t.buckets[b] += cold[fixedWords + b].load(std::memory_order_relaxed);
                reset(cold);
                t.drain.pending = false;
                if (again) t.drain.flip(stripeWord(st));
            }
            out.Count += t.count;
            out.Sum += t.sum;
            lo = std::min(lo, t.min);
            hi = std::max(hi, t.max);
            for (std::size_t b = 0; b <= bounds_.size(); ++b) out.Counts[b] += t.buckets[b];
        }
        // Neither bound moves without a value that is not NaN.
        if (lo <= hi) {
            out.Min = lo;
            out.Max = hi;
        }
        return out;
    }

    /// The bucket of `v`, as `update` finds it.
    std::size_t bucketOf(double v) const noexcept {
        return std::isnan(v)
                   ? bounds_.size()
                   : static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) -
                                              bounds_.begin());
    }

private:
    static constexpr std::size_t lineWords = lineSize / sizeof(std::uint64_t);
    // A shard: completed updates, sum, min, max, then the buckets, +Inf last.
    static constexpr std::size_t countWord = 0, sumWord = 1, minWord = 2, maxWord = 3,
                                 fixedWords = 4;

    /// What a stripe's emptied shards held, under `mu_`.
    struct Total {
        std::uint64_t count = 0;
        double sum = 0;
        double min = std::numeric_limits<double>::infinity();
        double max = -std::numeric_limits<double>::infinity();
        std::vector<std::uint64_t> buckets;
        Drain drain;
    };

    /// Bit 63: the hot shard; below: updates begun on the stripe.
    std::atomic<std::uint64_t>& stripeWord(unsigned st) const noexcept {
        return words_[base_ + st * stride_];
    }
    std::atomic<std::uint64_t>* shard(unsigned st, unsigned h) const noexcept {
        return &words_[base_ + st * stride_ + 1 + h * shardWords_];
    }

    static double get(const std::atomic<std::uint64_t>& w) noexcept {
        return std::bit_cast<double>(w.load(std::memory_order_relaxed));
    }
    static void put(std::atomic<std::uint64_t>& w, double d) noexcept {
        w.store(std::bit_cast<std::uint64_t>(d), std::memory_order_relaxed);
    }
    static void inc(std::atomic<std::uint64_t>& w) noexcept {
        w.store(w.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    void reset(std::atomic<std::uint64_t>* sh) noexcept {
        for (std::size_t i = 0; i < shardWords_; ++i) sh[i].store(0, std::memory_order_relaxed);
        put(sh[minWord], std::numeric_limits<double>::infinity());
        put(sh[maxWord], -std::numeric_limits<double>::infinity());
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
    const unsigned own_, stripes_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
    std::size_t base_ = 0;
    std::mutex mu_;  // one snapshot at a time, and `totals_`
    std::vector<Total> totals_;

public:
    // Beside the counts, untouched by `update`.
    ExemplarSlots exemplars{bounds_.size() + 1};
    const double created = EpochSeconds();
};

}  // namespace detail

void BucketHistogram::update(double v) const noexcept {
    h_->update(v);
}

Error BucketHistogram::UpdateWithExemplar(double v, Labels labels) const {
    if (!h_) return Error();
    h_->update(v);
    auto [e, err] = NewExemplar(std::move(labels), v);
    if (err) return err;
    h_->exemplars.store(h_->bucketOf(v), std::move(e));
    return Error();
}

std::vector<std::optional<Exemplar>> BucketHistogram::Exemplars() const {
    return h_ ? h_->exemplars.load() : std::vector<std::optional<Exemplar>>();
}

double BucketHistogram::Created() const noexcept {
    return h_ ? h_->created : 0;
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
