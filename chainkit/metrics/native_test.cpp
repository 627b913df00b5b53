// Native histograms: bucket indices against their bounds at every schema,
// known data in known buckets, the bucket limit lowering the resolution by
// exact merges, quantiles within the schema's error; and the bounded wait of
// snapshots for a writer that stopped in the middle of an update.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "chainkit/metrics/detail/hotcold.hpp"
#include "chainkit/metrics/native.hpp"
#include "chainkit/metrics/registry.hpp"

namespace chainkit::metrics {
namespace {

constexpr Gate on = Gate::Always;

NativeHistogram make(NativeOptions o) {
    auto [h, err] = NewNativeHistogram(o, on);
    EXPECT_FALSE(err) << err.message();
    return h;
}

/// Bucket counts by signed index (negative values under -1 - index) from the
/// values themselves at `schema`, the way the histogram should hold them.
std::map<std::int64_t, std::uint64_t> expected(const std::vector<double>& vs, int schema,
                                               double zt) {
    std::map<std::int64_t, std::uint64_t> m;
    for (const double v : vs) {
        if (std::fabs(v) <= zt || !std::isfinite(v)) continue;
        const std::int32_t i = NativeIndex(std::fabs(v), schema);
        ++m[v > 0 ? i : -1'000'000 - i];
    }
    return m;
}

std::map<std::int64_t, std::uint64_t> held(const NativeSnapshot& s) {
    std::map<std::int64_t, std::uint64_t> m;
    for (std::size_t k = 0; k < s.Positive.size(); ++k)
        if (s.Positive[k] != 0) m[s.PositiveOffset + static_cast<std::int64_t>(k)] = s.Positive[k];
    for (std::size_t k = 0; k < s.Negative.size(); ++k)
        if (s.Negative[k] != 0)
            m[-1'000'000 - (s.NegativeOffset + static_cast<std::int64_t>(k))] = s.Negative[k];
    return m;
}

TEST(Native, IndexLiesBetweenItsBounds) {
    const struct {
        double v;
        int schema;
        std::int32_t index;
    } cases[] = {
        {1, 0, 0},
        {1, 3, 0},
        {1, -4, 0},
        {2, 0, 1},
        {2, 3, 8},
        {2, 8, 256},
        {0.5, 3, -8},
        {3, 0, 2},
        {4, -1, 1},
        {3, -1, 1},
        {5, -1, 2},
        {1.0000001, 3, 1},
        {0x1p-1074, 0, -1074},
        {0x1p-1074, -4, -67},
        {std::numeric_limits<double>::max(), 0, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.v << " schema " << c.schema);
        EXPECT_EQ(NativeIndex(c.v, c.schema), c.index);
    }
    // Random values, tiny to huge, at every schema: v in (upper(i-1), upper(i)]
    // (bounds below the normal range round, so not there).
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> exp(-1020, 1020);
    for (int schema = minNativeSchema; schema <= maxNativeSchema; ++schema) {
        NativeSnapshot s;
        s.Schema = schema;
        for (int k = 0; k < 2000; ++k) {
            const double v = std::exp2(exp(rng));
            const std::int32_t i = NativeIndex(v, schema);
            ASSERT_LE(v, s.UpperBound(i)) << v << " schema " << schema;
            ASSERT_GT(v, s.UpperBound(i - 1)) << v << " schema " << schema;
        }
        // Bounds themselves belong to the bucket below.
        for (std::int32_t i = -40; i <= 40; ++i) ASSERT_EQ(NativeIndex(s.UpperBound(i), schema), i);
    }
}

TEST(Native, BadOptionsAreRefused) {
    const NativeOptions bad[] = {
        {.Schema = 9},          {.Schema = -5},
        {.MaxBuckets = 0},      {.MaxBuckets = 32769},
        {.ZeroThreshold = -1},  {.ZeroThreshold = std::numeric_limits<double>::infinity()},
        {.ZeroThreshold = NAN},
    };
    for (const NativeOptions& o : bad) {
        for (const Gate g : {Gate::Always, Gate::Normal}) {
            auto [h, err] = NewNativeHistogram(o, g);
            EXPECT_EQ(err, ErrBadNative);
            EXPECT_FALSE(h.Live());
        }
    }
    const NativeHistogram none;
    none.Observe(1);
    EXPECT_EQ(none.Count(), 0u);
    EXPECT_EQ(none.Snapshot().Count, 0u);
}

TEST(Native, KnownValuesInKnownBuckets) {
    const NativeHistogram h = make({.Schema = 0, .MaxBuckets = 16, .ZeroThreshold = 0.001});
    const double vs[] = {1.0, 1.5, 2.0, 3.0, -0.25, 0.0, 0.0005, -0.001, NAN, INFINITY};
    for (const double v : vs) h.Observe(v);
    const NativeSnapshot s = h.Snapshot();
    EXPECT_EQ(s.Schema, 0);
    EXPECT_EQ(s.Count, 10u);
    EXPECT_EQ(h.Count(), 10u);
    EXPECT_EQ(s.ZeroCount, 3u);
    EXPECT_EQ(s.NonFinite, 2u);
    EXPECT_TRUE(std::isnan(s.Sum));
    // (0.5, 1]: 1; (1, 2]: 1.5, 2; (2, 4]: 3.
    EXPECT_EQ(s.PositiveOffset, 0);
    EXPECT_EQ(s.Positive, (std::vector<std::uint64_t>{1, 2, 1}));
    // |-0.25| in (0.125, 0.25]: index -2.
    EXPECT_EQ(s.NegativeOffset, -2);
    EXPECT_EQ(s.Negative, (std::vector<std::uint64_t>{1}));
}

TEST(Native, SpansKeepShortGapsInside) {
    using S = NativeSnapshot::Span;
    const struct {
        std::int32_t offset;
        std::vector<std::uint64_t> counts;
        std::vector<S> spans;
    } cases[] = {
        {0, {}, {}},
        {5, {0, 0}, {}},
        {1, {2, 1, 0, 0, 0, 1}, {{1, 2}, {6, 1}}},
        {-3, {1, 0, 0, 1}, {{-3, 4}}},
        {0, {0, 1, 0, 1, 0, 0}, {{1, 3}}},
        {7, {1, 0, 0, 0}, {{7, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.counts));
        NativeSnapshot s;
        s.PositiveOffset = c.offset;
        s.Positive = c.counts;
        s.NegativeOffset = c.offset;
        s.Negative = c.counts;
        EXPECT_EQ(s.PositiveSpans(), c.spans);
        EXPECT_EQ(s.NegativeSpans(), c.spans);
    }
}

TEST(Native, BucketLimitLowersResolutionByExactMerges) {
    std::mt19937_64 rng(11);
    std::lognormal_distribution<double> wide(0, 12);
    for (const std::size_t limit : {std::size_t{4}, std::size_t{20}, std::size_t{160}}) {
        SCOPED_TRACE(limit);
        const NativeOptions o{.Schema = 8, .MaxBuckets = limit, .ZeroThreshold = 1e-300};
        const NativeHistogram h = make(o);
        std::vector<double> vs;
        for (int k = 0; k < 5000; ++k) {
            const double v = (k % 3 == 0 ? -1 : 1) * wide(rng);
            vs.push_back(v);
            h.Observe(v);
            if (k % 1000 == 999) h.Snapshot();  // merges across snapshots too
        }
        const NativeSnapshot s = h.Snapshot();
        EXPECT_LT(s.Schema, 8);
        EXPECT_GE(s.Schema, minNativeSchema);
        EXPECT_LE(s.Positive.size(), limit);
        EXPECT_LE(s.Negative.size(), limit);
        EXPECT_EQ(s.Count, vs.size());
        if (s.Schema > minNativeSchema) {
            EXPECT_EQ(held(s), expected(vs, s.Schema, o.ZeroThreshold));
        }
    }
}

TEST(Native, QuantilesWithinTheSchemaError) {
    for (const int schema : {-2, 0, 3, 8}) {
        SCOPED_TRACE(schema);
        const NativeHistogram h = make({.Schema = schema, .MaxBuckets = 32768});
        std::mt19937_64 rng(3);
        std::lognormal_distribution<double> d(-3, 1.5);
        std::vector<double> vs;
        for (int k = 0; k < 20000; ++k) {
            // A third of them negative: the quantiles cross zero.
            vs.push_back(k % 3 == 0 ? -d(rng) : d(rng));
            h.Observe(vs.back());
        }
        std::sort(vs.begin(), vs.end());
        const NativeSnapshot s = h.Snapshot();
        ASSERT_EQ(s.Schema, schema);
        const double err = std::exp2(std::exp2(-schema)) - 1;
        for (const double p : {0.001, 0.01, 0.2, 0.34, 0.5, 0.9, 0.99, 0.999}) {
            const double exact = vs[static_cast<std::size_t>(std::ceil(p * vs.size())) - 1];
            EXPECT_NEAR(s.Quantile(p), exact, err * std::fabs(exact)) << p;
        }
    }
}

TEST(Native, QuantilesOfFewValues) {
    const NativeHistogram h = make({.Schema = 0, .ZeroThreshold = 0.5});
    EXPECT_EQ(h.Snapshot().Quantile(0.5), 0);  // empty
    h.Observe(NAN);
    EXPECT_EQ(h.Snapshot().Quantile(0.5), 0);  // no finite value
    h.Observe(0.25);
    h.Observe(0.25);
    h.Observe(0.25);
    // Three in the zero bucket and no other: [-0.5, 0.5], rank 2 of 4 (NaN counts).
    EXPECT_DOUBLE_EQ(h.Snapshot().Quantile(0.5), -0.5 + 1.0 * 2 / 3);
    h.Observe(3);  // bucket (2, 4]: the zero bucket now starts at 0; rank 2.5 of 5
    EXPECT_DOUBLE_EQ(h.Snapshot().Quantile(0.5), 0.5 * 2.5 / 3);
    EXPECT_DOUBLE_EQ(h.Snapshot().Quantile(1), 4);  // the rank past the buckets: NaN's
}

TEST(Native, RegistryHoldsItAsItsOwnKind) {
    const Registry r = NewRegistry();
    auto [h, err] = r.GetOrRegisterNativeHistogram("lat", {.Schema = 2}, on);
    ASSERT_FALSE(err);
    auto [again, err2] = r.GetOrRegisterNativeHistogram("lat", {.Schema = 5}, on);
    ASSERT_FALSE(err2);
    EXPECT_EQ(again, h);
    EXPECT_EQ(again.Options().Schema, 2);
    auto [c, kindErr] = r.GetOrRegisterCounter("lat", on);
    ASSERT_TRUE(kindErr);
    EXPECT_EQ(kindErr.message(), "metric \"lat\" is a native_histogram, not a counter");
    h.Observe(3);
    const auto s = std::get<NativeSnapshot>(r.Entries().at(0).Snapshot());
    EXPECT_EQ(s.Count, 1u);
}

// A writer that began an update and stopped: the snapshot leaves its shard
// pending after the deadline, and takes it once the writer is done.
TEST(HotCold, StalledWriterHoldsNoSnapshotUp) {
    std::atomic<std::uint64_t> word{0}, done[2] = {};
    detail::Drain d;
    word.fetch_add(3);  // three updates begun on shard 0 ...
    done[0].store(2);   // ... one of them not done
    d.flip(word);
    EXPECT_EQ(d.cold, 0u);
    EXPECT_EQ(d.want, 3u);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(detail::Settled(done[0], d.want, t0 + detail::settleBudget));
    EXPECT_TRUE(d.pending);
    // Writers go on in shard 1; the next snapshot does not flip again.
    word.fetch_add(5);
    d.flip(word);
    EXPECT_EQ(d.cold, 0u);
    EXPECT_EQ(word.load() >> 63, 1u);
    done[0].store(3);  // the writer finished
    EXPECT_TRUE(detail::Settled(done[0], d.want, std::chrono::steady_clock::now()));
    d.pending = false;
    done[0].store(0);
    d.flip(word);
    EXPECT_EQ(d.cold, 1u);
    EXPECT_EQ(d.want, 5u);
    EXPECT_EQ(word.load() >> 63, 0u);
}

}  // namespace
}  // namespace chainkit::metrics
