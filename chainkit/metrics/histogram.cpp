// First cut: declared behaviour only, the striped stores follow.
#include "chainkit/metrics/histogram.hpp"

namespace chainkit::metrics {

constinit const FixedError ErrBadSample{
    "metrics: sample size must be 1 to 1048576 and alpha positive and finite"};
constinit const FixedError ErrBadBuckets{
    "metrics: bucket upper bounds must be finite and strictly increasing"};

namespace detail {
class HistogramCore {};
class BucketCore {};
}  // namespace detail

std::int64_t HistogramSnapshot::Min() const noexcept { return 0; }
std::int64_t HistogramSnapshot::Max() const noexcept { return 0; }
double HistogramSnapshot::Mean() const noexcept { return 0; }
double HistogramSnapshot::Variance() const noexcept { return 0; }
double HistogramSnapshot::StdDev() const noexcept { return 0; }
double HistogramSnapshot::Percentile(double) const noexcept { return 0; }
std::vector<double> HistogramSnapshot::Percentiles(std::span<const double> ps) const {
    return std::vector<double>(ps.size());
}

void Histogram::update(std::int64_t) const noexcept {}
std::int64_t Histogram::Count() const noexcept { return 0; }
HistogramSnapshot Histogram::Snapshot() const { return {}; }
void Histogram::Clear() const noexcept {}

Histogram NewHistogram(Gate) { return Histogram(); }
std::pair<Histogram, Error> NewHistogram(Sample, Gate) { return {Histogram(), Error()}; }

std::vector<std::uint64_t> BucketSnapshot::Cumulative() const { return Counts; }
double BucketSnapshot::Mean() const noexcept { return 0; }

void BucketHistogram::update(double) const noexcept {}
std::uint64_t BucketHistogram::Count() const noexcept { return 0; }
BucketSnapshot BucketHistogram::Snapshot() const { return {}; }

std::pair<BucketHistogram, Error> NewBucketHistogram(std::vector<double>, Gate) {
    return {BucketHistogram(), Error()};
}

std::vector<double> DefBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }
std::vector<double> LinearBuckets(double, double, std::size_t) { return {}; }
std::vector<double> ExponentialBuckets(double, double, std::size_t) { return {}; }

}  // namespace chainkit::metrics
