// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Native histograms, as Prometheus stores them: exponential buckets of a
/// schema s from -4 to 8, each bucket i holding the values v with
/// base^(i-1) < |v| <= base^i where base = 2^(2^-s), positive and negative
/// values apart, and a zero bucket for |v| <= the zero threshold. No bounds
/// to choose: a bucket's width is a fixed fraction of its values (about 4%
/// at schema 3), so a quantile read from it is within that of the exact one.
///
/// The buckets of each sign span at most `MaxBuckets` indices. A value that
/// would widen the span past that halves the resolution first (schema one
/// lower, each pair of neighbours merged into one), as Prometheus' clients
/// do when a histogram has too many buckets, so memory stays bounded by the
/// limit whatever the values. Below schema -4 there is no lower resolution:
/// a value that still falls outside (only possible with a limit under 132
/// and values spread over more than 2^(16 * limit)) goes to the nearest end
/// bucket.
///
/// Observing is as cheap as `BucketHistogram::Update`: stripes of their own
/// per thread, no locked instruction; snapshots are whole (each value
/// entirely or not at all) and bounded in time as a bucketed histogram's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "chainkit/metrics/metrics.hpp"
#include "chainkit/platform/error/error.hpp"

namespace chainkit::metrics {

/// The lowest and the highest schema.
///@{
inline constexpr int minNativeSchema = -4, maxNativeSchema = 8;
///@}

/// How a `NativeHistogram` starts and how far it may spread.
struct CHAINKIT_API NativeOptions {
    /// The starting (finest) resolution, -4 to 8; 3 splits each power of two
    /// into 8 buckets.
    int Schema = 3;
    /// The span of bucket indices of each sign, 1 to 32768.
    std::size_t MaxBuckets = 160;
    /// |v| at or below this counts in the zero bucket; finite and >= 0.
    double ZeroThreshold = 0x1p-128;
    /// Equal when every option is.
    friend bool operator==(const NativeOptions&, const NativeOptions&) = default;
};

/// "metrics: native histogram schema must be -4 to 8, bucket limit 1 to 32768
/// and zero threshold finite and not negative"
CHAINKIT_API extern const FixedError ErrBadNative;

/// A native histogram at one moment: every value ever observed, at the
/// resolution of the moment.
struct CHAINKIT_API NativeSnapshot {
    /// The resolution of the moment, from -4 to the starting one.
    int Schema = 0;
    /// The zero bucket's threshold.
    double ZeroThreshold = 0;
    std::uint64_t Count = 0;  ///< every value: the buckets, the zero bucket and `NonFinite`
    /// The sum of every value.
    double Sum = 0;
    /// Values in the zero bucket.
    std::uint64_t ZeroCount = 0;
    /// NaN and the infinities: in `Count` and `Sum`, in no bucket.
    std::uint64_t NonFinite = 0;
    /// Positive[k] counts bucket PositiveOffset + k (some may be 0); so for
    /// the negative values, by |v|.
    ///@{
    std::int32_t PositiveOffset = 0, NegativeOffset = 0;
    std::vector<std::uint64_t> Positive, Negative;
    ///@}

    /// Runs of buckets that hold values, by index, as Prometheus' spans
    /// carry them: a gap of up to two empty buckets stays inside a run
    /// (cheaper than another span), a longer one ends it.
    struct Span {
        std::int32_t Start = 0;  ///< the first bucket's index
        /// Buckets in the run.
        std::uint32_t Length = 0;
        /// Equal when both fields are.
        friend bool operator==(const Span&, const Span&) = default;
    };
    /// The runs of the positive buckets.
    std::vector<Span> PositiveSpans() const { return spans(PositiveOffset, Positive); }
    /// The runs of the negative buckets.
    std::vector<Span> NegativeSpans() const { return spans(NegativeOffset, Negative); }

    /// The upper bound of bucket `index`, base^index (the lower is
    /// base^(index-1)).
    double UpperBound(std::int32_t index) const noexcept;
    /// The p-quantile (0 to 1) as Prometheus' histogram_quantile reads it:
    /// interpolated in the bucket of rank p * Count, exponentially. 0 with
    /// no finite value.
    double Quantile(double p) const noexcept;

private:
    static std::vector<Span> spans(std::int32_t offset, const std::vector<std::uint64_t>& counts);
};

/// The bucket index of v > 0 at `schema`: v lies in (base^(i-1), base^i].
[[nodiscard]] CHAINKIT_API std::int32_t NativeIndex(double v, int schema) noexcept;

namespace detail {
class NativeCore;
}

/// Floating-point values in exponential buckets; a handle, as the counters are (see
/// counter.hpp).
class CHAINKIT_API NativeHistogram {
public:
    /// The no-op histogram.
    NativeHistogram() noexcept = default;

    /// Counts `v` in its bucket and adds it to the sum; nothing on the no-op histogram.
    void Observe(double v) const noexcept {
        if (h_) observe(v);
    }
    /// Values observed so far.
    std::uint64_t Count() const noexcept;
    /// Every count at the resolution of the moment, consistent with each other.
    NativeSnapshot Snapshot() const;
    /// The options it was made with.
    NativeOptions Options() const noexcept;

    /// Whether this is a live histogram, not the no-op one.
    bool Live() const noexcept { return h_ != nullptr; }
    /// The same metric?
    friend bool operator==(const NativeHistogram& a, const NativeHistogram& b) noexcept {
        return a.h_ == b.h_;
    }

    /// Over a histogram made by the package (internal).
    explicit NativeHistogram(std::shared_ptr<detail::NativeCore> h) noexcept : h_(std::move(h)) {}

private:
    void observe(double v) const noexcept;
    std::shared_ptr<detail::NativeCore> h_;
};

/// A live native histogram if `g`'s switch is on, else the no-op one;
/// `ErrBadNative` (and the no-op one) for bad options, whatever the switch.
[[nodiscard]] CHAINKIT_API std::pair<NativeHistogram, Error> NewNativeHistogram(
    NativeOptions o = {}, Gate g = Gate::Normal);

}  // namespace chainkit::metrics
