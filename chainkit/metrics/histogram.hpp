// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Histograms: `Histogram` keeps a sample of its integer values in a reservoir
/// (exponentially decaying or uniform) and gives its statistics and
/// percentiles; `BucketHistogram` counts floating-point values into buckets of
/// fixed upper bounds, as Prometheus' histograms do. Updates from many threads
/// go to stripes of their own; a snapshot is one consistent view.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "chainkit/metrics/exemplar.hpp"
#include "chainkit/metrics/metrics.hpp"
#include "chainkit/platform/error/error.hpp"

namespace chainkit::metrics {

/// The reservoir of a `Histogram`.
struct CHAINKIT_API Sample {
    /// The reservoir's kinds.
    enum class Kind : unsigned char {
        /// Forward-decaying priority sampling: recent values weigh more, by
        /// e^(Alpha * age in seconds); the sample stands for about the last
        /// five minutes at Alpha 0.015.
        ExpDecay,
        /// Every value ever updated is equally likely to be in the sample.
        Uniform,
    };
    /// Which reservoir.
    Kind kind = Kind::ExpDecay;
    std::size_t Size = 1028;  ///< values kept, 1 to `maxSampleSize`
    double Alpha = 0.015;     ///< ExpDecay only: positive and finite
    /// Equal when every field is.
    friend bool operator==(const Sample&, const Sample&) = default;
};

/// The largest `Sample::Size`.
inline constexpr std::size_t maxSampleSize = std::size_t{1} << 20;

/// An exponentially decaying sample of `size` values, weighted by `alpha`.
inline constexpr Sample ExpDecaySample(std::size_t size = 1028, double alpha = 0.015) noexcept {
    return {Sample::Kind::ExpDecay, size, alpha};
}
/// A uniform sample of `size` values.
inline constexpr Sample UniformSample(std::size_t size = 1028) noexcept {
    return {Sample::Kind::Uniform, size, 0};
}

/// "metrics: sample size must be 1 to 1048576 and alpha positive and finite"
CHAINKIT_API extern const FixedError ErrBadSample;

/// A histogram at one moment. `Count` and `Sum` cover every value ever
/// updated; the statistics cover the sample, `Values`.
struct CHAINKIT_API HistogramSnapshot {
    /// Values updated so far.
    std::int64_t Count = 0;
    std::int64_t Sum = 0;              ///< wraps around past the 64-bit range, never traps
    std::vector<std::int64_t> Values;  ///< the sample, ascending

    /// The sample's smallest and largest value, 0 for an empty sample.
    ///@{
    std::int64_t Min() const noexcept;
    std::int64_t Max() const noexcept;
    ///@}
    /// The sample's mean and population variance and standard deviation; 0
    /// for an empty sample.
    ///@{
    double Mean() const noexcept;
    double Variance() const noexcept;
    double StdDev() const noexcept;
    ///@}
    /// The p-quantile (p from 0 to 1) of the sample, interpolated between the
    /// two nearest ranks at position p * (n + 1); the smallest value below
    /// rank 1, the largest above rank n, 0 for an empty sample.
    double Percentile(double p) const noexcept;
    /// Percentile(p) for each p of `ps`, in order.
    std::vector<double> Percentiles(std::span<const double> ps) const;
    /// Values in the sample.
    std::size_t Size() const noexcept { return Values.size(); }
};

namespace detail {
class HistogramCore;
class BucketCore;
}  // namespace detail

/// Integer values kept in a sample; a handle, as the counters are (see counter.hpp).
class CHAINKIT_API Histogram {
public:
    /// The no-op histogram.
    Histogram() noexcept = default;

    /// Counts `v` and offers it to the sample; nothing on the no-op histogram.
    void Update(std::int64_t v) const noexcept {
        if (h_) update(v);
    }
    /// Values updated so far.
    std::int64_t Count() const noexcept;
    /// Count, sum and the sorted sample, as they are now.
    HistogramSnapshot Snapshot() const;
    /// Empties the sample and zeroes count and sum.
    void Clear() const noexcept;

    /// Whether this is a live histogram, not the no-op one.
    bool Live() const noexcept { return h_ != nullptr; }
    /// The same metric?
    friend bool operator==(const Histogram& a, const Histogram& b) noexcept { return a.h_ == b.h_; }

    /// Over a histogram made by the package (internal).
    explicit Histogram(std::shared_ptr<detail::HistogramCore> h) noexcept : h_(std::move(h)) {}

private:
    void update(std::int64_t v) const noexcept;
    std::shared_ptr<detail::HistogramCore> h_;
};

/// A live histogram over `ExpDecaySample()` if `g`'s switch is on, else the
/// no-op one.
[[nodiscard]] CHAINKIT_API Histogram NewHistogram(Gate g = Gate::Normal);
/// The same over the sample `s`; `ErrBadSample` (and the no-op histogram)
/// for a bad one, whatever the switch.
[[nodiscard]] CHAINKIT_API std::pair<Histogram, Error> NewHistogram(Sample s,
                                                                    Gate g = Gate::Normal);

/// A bucketed histogram at one moment: every value ever updated.
struct CHAINKIT_API BucketSnapshot {
    /// Finite and strictly increasing; the bucket above the last is +Inf.
    std::vector<double> UpperBounds;
    /// Per bucket (not cumulative): Counts[i] holds the values v with
    /// UpperBounds[i-1] < v <= UpperBounds[i]; one entry more than
    /// `UpperBounds`, the last for +Inf (and NaN).
    std::vector<std::uint64_t> Counts;
    std::uint64_t Count = 0;  ///< the sum of `Counts`
    /// The sum of every value.
    double Sum = 0;
    /// The smallest and largest value, 0 while `Count` is 0 (NaN is neither).
    ///@{
    double Min = 0, Max = 0;
    ///@}

    /// Cumulative counts in Prometheus' "le" form: entry i counts the values
    /// <= UpperBounds[i]; the last (+Inf) equals `Count`.
    std::vector<std::uint64_t> Cumulative() const;
    /// Sum / Count, 0 while `Count` is 0.
    double Mean() const noexcept;
};

/// "metrics: bucket upper bounds must be finite and strictly increasing"
CHAINKIT_API extern const FixedError ErrBadBuckets;

/// Floating-point values counted into fixed buckets; a handle, as the counters are.
class CHAINKIT_API BucketHistogram {
public:
    /// The no-op histogram.
    BucketHistogram() noexcept = default;

    /// Counts `v` in its bucket and adds it to the sum; nothing on the no-op histogram.
    void Update(double v) const noexcept {
        if (h_) update(v);
    }
    /// Values updated so far; 0 for the no-op histogram.
    std::uint64_t Count() const noexcept;
    /// Counts, sum, min and max, consistent with each other while other
    /// threads update: each update entirely or not at all. Snapshots are
    /// taken one at a time, and none waits more than about 10 µs for writers
    /// in the middle of an update: where one was preempted, its stripe's
    /// updates since the snapshot before come in a later snapshot instead.
    BucketSnapshot Snapshot() const;

    /// `Update(v)`, and `v` with `labels` (a trace id, say) kept as the
    /// exemplar of v's bucket. The value counts whatever `labels` are; labels
    /// that `NewExemplar` refuses give its error and leave the exemplars as
    /// they were.
    Error UpdateWithExemplar(double v, Labels labels) const;
    /// The latest exemplar of each bucket, in the order of
    /// `BucketSnapshot::Counts`; empty for the no-op histogram. Each was
    /// counted before it shows here, so a snapshot taken after these counts it.
    std::vector<std::optional<Exemplar>> Exemplars() const;
    /// When it was made, in seconds since the Unix epoch; 0 for the no-op one.
    double Created() const noexcept;

    /// Whether this is a live histogram, not the no-op one.
    bool Live() const noexcept { return h_ != nullptr; }
    /// The same metric?
    friend bool operator==(const BucketHistogram& a, const BucketHistogram& b) noexcept {
        return a.h_ == b.h_;
    }

    /// Over a histogram made by the package (internal).
    explicit BucketHistogram(std::shared_ptr<detail::BucketCore> h) noexcept : h_(std::move(h)) {}

private:
    void update(double v) const noexcept;
    std::shared_ptr<detail::BucketCore> h_;
};

/// A live bucketed histogram with the given finite, strictly increasing upper
/// bounds (none at all leaves the +Inf bucket alone) if `g`'s switch is on,
/// else the no-op one; `ErrBadBuckets` for bad bounds, whatever the switch.
[[nodiscard]] CHAINKIT_API std::pair<BucketHistogram, Error> NewBucketHistogram(
    std::vector<double> upperBounds, Gate g = Gate::Normal);

/// Prometheus' default bounds: .005 .01 .025 .05 .1 .25 .5 1 2.5 5 10.
[[nodiscard]] CHAINKIT_API std::vector<double> DefBuckets();
/// `count` bounds start, start + width, ...
[[nodiscard]] CHAINKIT_API std::vector<double> LinearBuckets(double start, double width,
                                                             std::size_t count);
/// `count` bounds start, start * factor, ...
[[nodiscard]] CHAINKIT_API std::vector<double> ExponentialBuckets(double start, double factor,
                                                                  std::size_t count);

}  // namespace chainkit::metrics
