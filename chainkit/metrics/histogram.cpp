// Reservoir histograms: the striped priority samples and the statistics of a
// snapshot.

#include "chainkit/metrics/histogram.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "chainkit/metrics/detail/reservoir.hpp"

namespace chainkit::metrics {

constinit const FixedError ErrBadSample{
    "metrics: sample size must be 1 to 1048576 and alpha positive and finite"};

std::int64_t HistogramSnapshot::Min() const noexcept {
    return Values.empty() ? 0 : Values.front();
}

std::int64_t HistogramSnapshot::Max() const noexcept {
    return Values.empty() ? 0 : Values.back();
}

double HistogramSnapshot::Mean() const noexcept {
    if (Values.empty()) return 0;
    long double s = 0;
    for (const std::int64_t v : Values) s += static_cast<long double>(v);
    return static_cast<double>(s / static_cast<long double>(Values.size()));
}

double HistogramSnapshot::Variance() const noexcept {
    if (Values.empty()) return 0;
    const long double m = Mean();
    long double s = 0;
    for (const std::int64_t v : Values) {
        const long double d = static_cast<long double>(v) - m;
        s += d * d;
    }
    return static_cast<double>(s / static_cast<long double>(Values.size()));
}

double HistogramSnapshot::StdDev() const noexcept {
    return std::sqrt(Variance());
}

double HistogramSnapshot::Percentile(double p) const noexcept {
    const std::size_t n = Values.size();
    if (n == 0) return 0;
    const double pos = p * static_cast<double>(n + 1);
    if (!(pos >= 1))  // NaN too
        return static_cast<double>(Values.front());
    if (pos >= static_cast<double>(n)) return static_cast<double>(Values.back());
    const double rank = std::floor(pos);
    const auto i = static_cast<std::size_t>(rank);
    const auto lower = static_cast<double>(Values[i - 1]);
    const auto upper = static_cast<double>(Values[i]);
    return lower + (pos - rank) * (upper - lower);
}

std::vector<double> HistogramSnapshot::Percentiles(std::span<const double> ps) const {
    std::vector<double> out;
    out.reserve(ps.size());
    for (const double p : ps) out.push_back(Percentile(p));
    return out;
}

namespace detail {

namespace {

/// A stripe's priorities are rescaled to a new landmark once alpha * age
/// passes this: e^50 / u, with u down to 2^-53, stays far inside a double.
constexpr double maxExponent = 50;

/// Stripes of a sample. Once a stripe's sample is full, most values are
/// turned away without its lock, so a few stripes serve many threads; each
/// may hold a whole sample.
constexpr unsigned sampleStripes = 4;

/// The coarse monotonic clock in seconds: a few nanoseconds to read, and its
/// ticks of a few milliseconds are far finer than any decay.
double coarseNow() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

thread_local constinit std::uint64_t rngState = 0;

/// Uniform in (0, 1], from a per-thread xorshift64*.
double uniform() noexcept {
    std::uint64_t x = rngState;
    if (x == 0) [[unlikely]] {
        // splitmix64 of the thread's identity and the time: never 0 after.
        x = std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
            static_cast<std::uint64_t>(coarseNow() * 1e9) ^ (std::uint64_t{slot()} << 32);
        x += 0x9e3779b97f4a7c15;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
        x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
        x ^= x >> 31;
        if (x == 0) x = 1;
    }
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    rngState = x;
    return static_cast<double>(((x * 0x2545f4914f6cdd1d) >> 11) + 1) * 0x1p-53;
}

/// e^(alpha * (now - landmark)), kept per thread for the last arguments:
/// the coarse clock moves every few milliseconds, so most updates reuse it.
double weight(double alpha, double now, double landmark) noexcept {
    struct Last {
        double alpha = 0, now = 0, landmark = 0, w = 1;
    };
    thread_local constinit Last last;
    if (now != last.now || landmark != last.landmark || alpha != last.alpha)
        last = {alpha, now, landmark, std::exp(alpha * (now - landmark))};
    return last.w;
}

constexpr auto byPriority = [](const auto& a, const auto& b) { return a.priority > b.priority; };

}  // namespace

void HistogramCore::Stripe::lock() noexcept {
    for (unsigned spins = 0; locked.exchange(true, std::memory_order_acquire);) {
        while (locked.load(std::memory_order_relaxed)) {
            if (++spins > 64) std::this_thread::yield();
        }
    }
}

HistogramCore::HistogramCore(Sample s)
    : sample_(s),
      alpha_(s.kind == Sample::Kind::ExpDecay ? s.Alpha : 0),
      rescaleAfter_(alpha_ > 0 ? maxExponent / alpha_ : INFINITY),
      stripes_(new Stripe[sampleStripes]),
      mask_(sampleStripes - 1) {
    const double now = coarseNow();
    for (unsigned i = 0; i <= mask_; ++i)
        stripes_[i].landmark.store(now, std::memory_order_relaxed);
}

HistogramCore::~HistogramCore() = default;

void HistogramCore::update(std::int64_t v) noexcept {
    count_.add(1);
    sum_.add(v);
    Stripe& s = stripes_[slot() & mask_];
    const double u = uniform();
    const double now = alpha_ > 0 ? coarseNow() : 0;
    // The landmark before the threshold: a rescale zeroes the threshold first,
    // so a new landmark never meets an old threshold.
    const double landmark = s.landmark.load(std::memory_order_acquire);
    const double threshold = s.threshold.load(std::memory_order_acquire);
    if (threshold > 0 && (alpha_ == 0 || now - landmark <= rescaleAfter_)) {
        const double w = alpha_ > 0 ? weight(alpha_, now, landmark) : 1;
        if (w / u <= threshold) return;
    }
    insert(s, now, u, v);
}

void HistogramCore::insert(Stripe& s, double now, double u, std::int64_t v) noexcept {
    s.lock();
    double landmark = s.landmark.load(std::memory_order_relaxed);
    if (alpha_ > 0 && now - landmark > rescaleAfter_) {
        // A positive factor keeps the heap's order.
        const double f = std::exp(-alpha_ * (now - landmark));
        for (Item& it : s.heap) it.priority *= f;
        s.threshold.store(0, std::memory_order_release);
        s.landmark.store(now, std::memory_order_release);
        landmark = now;
    }
    const double p = (alpha_ > 0 ? weight(alpha_, now, landmark) : 1) / u;
    if (s.heap.size() < sample_.Size) {
        try {
            s.heap.push_back({p, v});
            std::push_heap(s.heap.begin(), s.heap.end(), byPriority);
        } catch (...) {
            // Out of memory: the sample stays as it was; count and sum have it.
        }
    } else if (p > s.heap.front().priority) {
        std::pop_heap(s.heap.begin(), s.heap.end(), byPriority);
        s.heap.back() = {p, v};
        std::push_heap(s.heap.begin(), s.heap.end(), byPriority);
    }
    if (s.heap.size() >= sample_.Size)
        s.threshold.store(s.heap.front().priority, std::memory_order_release);
    s.unlock();
}

HistogramSnapshot HistogramCore::snapshot() const {
    struct Taken {
        double landmark;
        std::vector<Item> items;
    };
    std::vector<Taken> taken;
    taken.reserve(mask_ + 1);
    double latest = -INFINITY;
    for (unsigned i = 0; i <= mask_; ++i) {
        Stripe& s = stripes_[i];
        s.lock();
        Taken t{s.landmark.load(std::memory_order_relaxed), {}};
        try {
            t.items = s.heap;
        } catch (...) {
            s.unlock();
            throw;
        }
        s.unlock();
        latest = std::max(latest, t.landmark);
        taken.push_back(std::move(t));
    }
    std::vector<Item> all;
    for (Taken& t : taken) {
        // Priorities of stripes with older landmarks, on the latest one.
        const double f = alpha_ > 0 ? std::exp(alpha_ * (t.landmark - latest)) : 1;
        for (Item& it : t.items) all.push_back({it.priority * f, it.value});
    }
    if (all.size() > sample_.Size) {
        std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(sample_.Size),
                         all.end(), byPriority);
        all.resize(sample_.Size);
    }
    HistogramSnapshot out;
    out.Values.reserve(all.size());
    for (const Item& it : all) out.Values.push_back(it.value);
    std::sort(out.Values.begin(), out.Values.end());
    // After the sample: every sampled value is counted by then.
    out.Count = count_.sum();
    out.Sum = sum_.sum();
    return out;
}

void HistogramCore::clear() noexcept {
    const double now = coarseNow();
    for (unsigned i = 0; i <= mask_; ++i) {
        Stripe& s = stripes_[i];
        s.lock();
        s.heap.clear();
        s.threshold.store(0, std::memory_order_release);
        s.landmark.store(now, std::memory_order_release);
        s.unlock();
    }
    count_.clear();
    sum_.clear();
}

}  // namespace detail

void Histogram::update(std::int64_t v) const noexcept {
    h_->update(v);
}

std::int64_t Histogram::Count() const noexcept {
    return h_ ? h_->count() : 0;
}

HistogramSnapshot Histogram::Snapshot() const {
    return h_ ? h_->snapshot() : HistogramSnapshot{};
}

void Histogram::Clear() const noexcept {
    if (h_) h_->clear();
}

namespace {
bool validSample(const Sample& s) {
    if (s.Size < 1 || s.Size > maxSampleSize) return false;
    return s.kind == Sample::Kind::Uniform || (std::isfinite(s.Alpha) && s.Alpha > 0);
}
}  // namespace

Histogram NewHistogram(Gate g) {
    return Live(g) ? Histogram(std::make_shared<detail::HistogramCore>(ExpDecaySample()))
                   : Histogram();
}

std::pair<Histogram, Error> NewHistogram(Sample s, Gate g) {
    if (!validSample(s)) return Fail{ErrBadSample};
    if (!Live(g)) return {Histogram(), Error()};
    return Ok(Histogram(std::make_shared<detail::HistogramCore>(s)));
}

}  // namespace chainkit::metrics
