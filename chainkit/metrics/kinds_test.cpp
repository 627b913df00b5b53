// What each kind records, and its no-op form.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "chainkit/metrics/counter.hpp"
#include "chainkit/metrics/detail/meter.hpp"
#include "chainkit/metrics/histogram.hpp"
#include "chainkit/metrics/meter.hpp"
#include "chainkit/metrics/timer.hpp"

namespace chainkit::metrics {
namespace {

// Makes metrics live whatever the process's switches say; under ctest those are off.
constexpr Gate on = Gate::Always;

TEST(Counter, IncDecClear) {
    const Counter c = NewCounter(on);
    ASSERT_TRUE(c.Live());
    c.Inc();
    c.Inc(41);
    c.Dec(2);
    // 1 + 41 - 2.
    EXPECT_EQ(c.Count(), 40);
    const Counter same = c;  // copies share the metric
    same.Dec(50);
    EXPECT_EQ(c.Snapshot(), CounterSnapshot{-10});
    c.Clear();
    EXPECT_EQ(same.Count(), 0);
    EXPECT_EQ(c, same);
    // Both counts are 0 here, so equality is about being the same metric, not about holding the
    // same value.
    EXPECT_NE(c, NewCounter(on));
}

TEST(Gauges, UpdateIncDecAdd) {
    const Gauge g = NewGauge(on);
    g.Update(7);
    g.Inc(3);
    g.Dec();
    // 7 + 3 - 1: Dec without an argument takes off one.
    EXPECT_EQ(g.Snapshot(), GaugeSnapshot{9});
    g.Update(-5);
    // Update replaces the 9 rather than adding to it.
    EXPECT_EQ(g.Value(), -5);

    const GaugeFloat64 f = NewGaugeFloat64(on);
    f.Update(1.5);
    f.Add(0.25);
    f.Add(-2);
    // 1.5 + 0.25 - 2. All of these are exact in binary, so comparing with == is sound.
    EXPECT_EQ(f.Snapshot(), GaugeFloat64Snapshot{-0.25});
}

TEST(NoOp, EveryKindOffByItsSwitch) {
    // ctest passes no metrics argument: both switches are off.
    ASSERT_FALSE(Enabled);
    // With a switch on, the loop below would get live metrics and its zero checks would fail for
    // the wrong reason.
    ASSERT_FALSE(EnabledExpensive);
    // Gate::Always is left out because it has no switch to be off; the last line of the test
    // covers it.
    for (const Gate g : {Gate::Normal, Gate::Expensive}) {
        SCOPED_TRACE(static_cast<int>(g));
        const Counter c = NewCounter(g);
        c.Inc(5);
        EXPECT_FALSE(c.Live());
        EXPECT_EQ(c.Count(), 0);
        const Gauge ga = NewGauge(g);
        ga.Update(5);
        EXPECT_EQ(ga.Value(), 0);
        const GaugeFloat64 gf = NewGaugeFloat64(g);
        gf.Update(5);
        EXPECT_EQ(gf.Value(), 0);
        const Meter m = NewMeter(g);
        m.Mark(5);
        EXPECT_EQ(m.Snapshot(), MeterSnapshot{});
        const Histogram h = NewHistogram(g);
        h.Update(5);
        EXPECT_EQ(h.Snapshot().Count, 0);
        // A no-op histogram made because of the switch is no error: only bad bounds give one.
        auto [b, err] = NewBucketHistogram({1, 2}, g);
        ASSERT_FALSE(err);
        b.Update(5);
        EXPECT_FALSE(b.Live());
        EXPECT_EQ(b.Snapshot().Count, 0u);
        const Timer t = NewTimer(g);
        // The no-op timer still has to run the callable and hand back its result.
        EXPECT_EQ(t.Time([] { return 3; }), 3);
        t.Update(std::chrono::seconds(1));
        { auto s = t.Start(); }
        EXPECT_FALSE(t.Live());
        EXPECT_EQ(t.Count(), 0);
    }
    EXPECT_TRUE(Live(Gate::Always));
}

// Fills Values by hand, without a histogram, so each case has to list them in ascending order:
// Min, Max and Percentile go by position and do not sort.
TEST(HistogramSnapshot, Statistics) {
    const struct {
        const char* name;
        std::vector<std::int64_t> values;  // ascending
        std::int64_t min, max;
        // The deviation is the population's: for "negative" the squares 100, 100, 0 and 400 over 4
        // values give 150. With n = 4, p99 is at position 0.99 * 5 = 4.95, past the last rank, so
        // it is the largest value. The median of "negative" is at 2.5, halfway from -10 to 0.
        double mean, stddev, p25, p50, p75, p99;
    } cases[] = {
        {"empty", {}, 0, 0, 0, 0, 0, 0, 0, 0},
        {"one", {7}, 7, 7, 7, 0, 7, 7, 7, 7},
        // p * (n + 1): 1.25 -> 1 + 0.25, 2.5 -> 2.5, 3.75 -> 3 + 0.75 * 1.
        {"four", {1, 2, 3, 4}, 1, 4, 2.5, std::sqrt(1.25), 1.25, 2.5, 3.75, 4},
        {"negative", {-10, -10, 0, 20}, -10, 20, 0, std::sqrt(150.0), -10, -5, 15, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistogramSnapshot s;
        s.Values = c.values;
        EXPECT_EQ(s.Min(), c.min);
        EXPECT_EQ(s.Max(), c.max);
        EXPECT_DOUBLE_EQ(s.Mean(), c.mean);
        EXPECT_DOUBLE_EQ(s.StdDev(), c.stddev);
        const double ps[] = {0.25, 0.5, 0.75, 0.99};
        const std::vector<double> want{c.p25, c.p50, c.p75, c.p99};
        // Exact comparison works since the quarter positions and their results have exact doubles,
        // and p99 is clamped to a value of the sample.
        EXPECT_EQ(s.Percentiles(ps), want);
    }
    HistogramSnapshot s;
    s.Values = {1, 2, 3};
    // With three values p = 0 gives position 0, below rank 1, and p = 1 gives position 4, above
    // rank 3; both are clamped. NaN fails the `pos >= 1` test and so takes the smallest value.
    EXPECT_EQ(s.Percentile(0), 1);
    EXPECT_EQ(s.Percentile(1), 3);
    EXPECT_EQ(s.Percentile(std::nan("")), 1);
}

// Every sample here has room for 100 values, the last one exactly, so nothing may be turned away
// or evicted and the outcome does not depend on the random priorities.
TEST(Histogram, SamplesHoldEverythingUpToTheirSize) {
    for (const Sample sample : {ExpDecaySample(), UniformSample(), ExpDecaySample(100, 1.0)}) {
        SCOPED_TRACE(static_cast<int>(sample.kind));
        auto [h, err] = NewHistogram(sample, on);
        ASSERT_FALSE(err);
        for (int v = 1; v <= 100; ++v) h.Update(v);
        HistogramSnapshot s = h.Snapshot();
        EXPECT_EQ(s.Count, 100);
        // 100 * 101 / 2.
        EXPECT_EQ(s.Sum, 5050);
        std::vector<std::int64_t> all(100);
        std::iota(all.begin(), all.end(), 1);
        EXPECT_EQ(s.Values, all);
        EXPECT_DOUBLE_EQ(s.Mean(), 50.5);
        h.Clear();
        // The handle stays live after Clear; only its contents go.
        s = h.Snapshot();
        EXPECT_EQ(s.Count, 0);
        EXPECT_EQ(s.Sum, 0);
        EXPECT_TRUE(s.Values.empty());
    }
}

// Pushes 200 times more values than fit, so that both replacing the lowest priority and turning
// values away under the threshold come into play.
TEST(Histogram, FullSampleKeepsItsSize) {
    for (const Sample sample : {ExpDecaySample(50), UniformSample(50)}) {
        SCOPED_TRACE(static_cast<int>(sample.kind));
        auto [h, err] = NewHistogram(sample, on);
        ASSERT_FALSE(err);
        for (int v = 0; v < 10000; ++v) h.Update(v);
        const HistogramSnapshot s = h.Snapshot();
        EXPECT_EQ(s.Count, 10000);
        // 9999 * 10000 / 2: count and sum include the values the sample turned away.
        EXPECT_EQ(s.Sum, 49995000);
        ASSERT_EQ(s.Size(), 50u);
        EXPECT_TRUE(std::is_sorted(s.Values.begin(), s.Values.end()));
        // Each value is updated once, so a repeated one would mean that a single update took two
        // places.
        EXPECT_EQ(std::adjacent_find(s.Values.begin(), s.Values.end()), s.Values.end());
        EXPECT_GE(s.Min(), 0);
        EXPECT_LT(s.Max(), 10000);
        // A uniform sample of 0..9999 has its mean near 5000; with 50 values
        // the standard error is about 400, so 2500 is more than six of them.
        EXPECT_NEAR(s.Mean(), 5000, 2500);
    }
}

// A stripe rescales once its landmark is older than 50 / alpha, here 50 µs. That is less than a
// tick of the coarse clock, so a stripe rescales at the first update it gets after a tick.
TEST(Histogram, DecayFavoursRecentValues) {
    // At alpha 1e6 a value 20 ms old weighs e^-20000 (0) against a new one,
    // and the landmark moves on every few microseconds: rescaling must keep
    // every priority finite. The sample is then all of the last batch, from
    // one thread or from threads on other stripes.
    auto [h, err] = NewHistogram(ExpDecaySample(10, 1e6), on);
    ASSERT_FALSE(err);
    for (int batch = 0; batch < 3; ++batch) {
        // Each batch has a new thread, which may use another stripe than the one before, so the
        // snapshot has to bring different landmarks onto one scale. The join in the same statement
        // keeps the batches in order and the reference to h valid.
        std::thread([&h = h, batch] {
            for (int k = 0; k < 1000; ++k) h.Update(batch * 1000 + k);
        }).join();
        // No sleep after the last batch, so it and the main thread's values may weigh the same;
        // the lower limit of 2000 below allows for that.
        if (batch < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int k = 0; k < 1000; ++k) h.Update(3000 + k);
    const HistogramSnapshot s = h.Snapshot();
    EXPECT_EQ(s.Count, 4000);
    ASSERT_EQ(s.Size(), 10u);
    // The last two batches came within one tick of the coarse clock or not.
    EXPECT_GE(s.Min(), 2000);
    EXPECT_LT(s.Max(), 4000);
}

TEST(Histogram, BadSamples) {
    const struct {
        const char* name;
        Sample s;
    } cases[] = {
        {"size 0", ExpDecaySample(0)},
        {"too big", UniformSample(maxSampleSize + 1)},
        {"alpha 0", ExpDecaySample(10, 0)},
        {"negative alpha", ExpDecaySample(10, -1)},
        {"NaN alpha", ExpDecaySample(10, std::nan(""))},
        {"infinite alpha", ExpDecaySample(10, INFINITY)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sample is checked before the switch, so a bad one is reported even where metrics are
        // off and the histogram would be a no-op anyway.
        for (const Gate g : {Gate::Normal, on}) {
            auto [h, err] = NewHistogram(c.s, g);
            EXPECT_EQ(err, ErrBadSample);
            EXPECT_FALSE(h.Live());
        }
    }
    EXPECT_EQ(ErrBadSample.Error(),
              "metrics: sample size must be 1 to 1048576 and alpha positive and finite");
}

TEST(BucketHistogram, CountsIntoUpperBounds) {
    auto [h, err] = NewBucketHistogram({1, 2, 5}, on);
    ASSERT_FALSE(err);
    // Upper bounds are inclusive; NaN and everything above 5 go to +Inf.
    for (const double v : {0.5, 1.0, 1.5, 2.0, 4.0, 5.0, 6.0, -3.0,
                           std::numeric_limits<double>::infinity(), std::nan("")})
        h.Update(v);
    BucketSnapshot s = h.Snapshot();
    EXPECT_EQ(s.UpperBounds, (std::vector<double>{1, 2, 5}));
    // -3, 0.5 and 1 are in the first bucket, 1.5 and 2 in the second, 4 and 5 in the third, and 6,
    // infinity and NaN in the last.
    EXPECT_EQ(s.Counts, (std::vector<std::uint64_t>{3, 2, 2, 3}));
    EXPECT_EQ(s.Cumulative(), (std::vector<std::uint64_t>{3, 5, 7, 10}));
    EXPECT_EQ(s.Count, 10u);
    EXPECT_EQ(h.Count(), 10u);
    // One NaN makes the whole sum NaN, while the minimum and maximum below pass over it.
    EXPECT_TRUE(std::isnan(s.Sum));
    EXPECT_EQ(s.Min, -3);
    EXPECT_EQ(s.Max, INFINITY);

    auto [g, err2] = NewBucketHistogram({}, on);
    ASSERT_FALSE(err2);
    // Without bounds there is still one bucket, +Inf.
    EXPECT_EQ(g.Snapshot().Counts, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(g.Snapshot().Min, 0);
    g.Update(2);
    g.Update(4);
    // Snapshots fold what they read back in: a second one sees it all again.
    for (int i = 0; i < 3; ++i) {
        s = g.Snapshot();
        EXPECT_EQ(s.Counts, (std::vector<std::uint64_t>{2}));
        EXPECT_EQ(s.Sum, 6);
        EXPECT_EQ(s.Min, 2);
        EXPECT_EQ(s.Max, 4);
        EXPECT_EQ(s.Mean(), 3);
    }
    g.Update(0);
    // Now 0 is a real minimum, which has to replace the 2; before the first update it only stood
    // for an empty histogram.
    EXPECT_EQ(g.Snapshot().Min, 0);
    EXPECT_EQ(g.Snapshot().Count, 3u);
}

// Repeated bounds are refused because no value v has 1 < v <= 1, and +Inf because that bucket is
// always added by the histogram itself.
TEST(BucketHistogram, BadBounds) {
    const struct {
        const char* name;
        std::vector<double> bounds;
    } cases[] = {
        {"descending", {2, 1}},  {"repeated", {1, 1}},     {"NaN", {1, std::nan("")}},
        {"+Inf", {1, INFINITY}}, {"-Inf", {-INFINITY, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [h, err] = NewBucketHistogram(c.bounds, on);
        EXPECT_EQ(err, ErrBadBuckets);
        EXPECT_FALSE(h.Live());
    }
    EXPECT_EQ(ErrBadBuckets.Error(),
              "metrics: bucket upper bounds must be finite and strictly increasing");
}

TEST(BucketHistogram, Layouts) {
    EXPECT_EQ(DefBuckets(),
              (std::vector<double>{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}));
    // The steps are whole numbers, exact in a double, so the vectors can be compared with ==.
    EXPECT_EQ(LinearBuckets(1, 2, 4), (std::vector<double>{1, 3, 5, 7}));
    EXPECT_EQ(ExponentialBuckets(1, 10, 3), (std::vector<double>{1, 10, 100}));
    // An empty list is a valid layout for NewBucketHistogram.
    EXPECT_TRUE(LinearBuckets(1, 2, 0).empty());
}

TEST(Timer, RecordsDurationsAndRate) {
    const Timer t = NewTimer(on);
    t.Update(std::chrono::microseconds(3));
    t.Update(std::chrono::nanoseconds(-5));  // counts as zero
    EXPECT_EQ(t.Time([] { return 42; }), 42);
    const auto start = Timer::Clock::now();
    t.UpdateSince(start);
    {
        Timer::Scope s = t.Start();
        // The moved-from guard is destroyed as well and must record nothing.
        Timer::Scope moved = std::move(s);
    }  // one duration for the pair
    {
        Timer::Scope s = Timer(t).Start();  // the guard outlives the handle
        // Only the first Stop records; the second one and the destructor add nothing.
        s.Stop();
        s.Stop();
    }
    // A callable that throws is still timed, and its exception reaches the caller.
    EXPECT_THROW(t.Time([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    const TimerSnapshot s = t.Snapshot();
    // Two Updates, Time, UpdateSince, the moved guard, the stopped guard and the Time that threw.
    EXPECT_EQ(s.Durations.Count, 7);
    EXPECT_EQ(s.Rate.Count, 7);
    EXPECT_EQ(t.Count(), 7);
    // Comes from the -5 ns update; had it been kept as it was, the minimum would be negative.
    EXPECT_EQ(s.Durations.Min(), 0);
    // 3 µs are 3000 ns. The other durations depend on the machine, so only lower limits can be
    // checked.
    EXPECT_GE(s.Durations.Max(), 3000);
    EXPECT_GE(s.Durations.Sum, 3000);
}

TEST(Meter, MarksAndMeanRate) {
    // Read before the meter is made, and the clock again after the snapshot, so `secs` covers the
    // meter's whole age and 10 / secs cannot exceed the mean rate.
    const auto before = std::chrono::steady_clock::now();
    const Meter m = NewMeter(on);
    m.Mark();
    m.Mark(9);
    const MeterSnapshot s = m.Snapshot();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    EXPECT_EQ(s.Count, 10);
    EXPECT_EQ(m.Count(), 10);
    // The mean rate is the count over the meter's age, which is under `secs`.
    EXPECT_GE(s.RateMean, 10 / secs);
    // `m` is still alive here, and a live meter is what makes the arbiter's thread run.
    EXPECT_TRUE(detail::arbiterRunning());
}

}  // namespace
}  // namespace chainkit::metrics
