// Sixteen threads at once: totals stay exact, snapshots taken meanwhile are
// consistent, and registries hand every thread the same metric.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "chainkit/metrics/registry.hpp"

namespace chainkit::metrics {
namespace {

// A metric made while its gate is off is a no-op that reads zero, which would fail the totals
// below.
constexpr Gate on = Gate::Always;
constexpr int threads = 16;
constexpr int perThread = 20000;

/// Runs `work(i)` on `threads` threads and `watch()` on this one until they
/// are done (at least once, at most 60 s).
template <class Work, class Watch>
void race(Work work, Watch watch) {
    std::atomic<int> done{0};
    std::vector<std::thread> ts;
    // `i` is captured by value, as the loop goes on changing it while the threads start.
    for (int i = 0; i < threads; ++i)
        ts.emplace_back([&, i] {
            work(i);
            done.fetch_add(1);
        });
    // Bounds only the watching. The joins below still wait for every worker, so totals read after
    // race() are final.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do watch();
    while (done.load() < threads && std::chrono::steady_clock::now() < deadline);
    for (std::thread& t : ts) t.join();
    EXPECT_EQ(done.load(), threads);
}

TEST(Concurrent, CountersAndMetersStayExact) {
    const Counter c = NewCounter(on);
    const Meter m = NewMeter(on);
    const Gauge g = NewGauge(on);
    const GaugeFloat64 f = NewGaugeFloat64(on);
    // Touched only by the watcher, which runs on this thread, so it needs no lock.
    std::int64_t last = 0;
    race(
        [&](int i) {
            for (int k = 0; k < perThread; ++k) {
                c.Inc(2);
                c.Dec();
                m.Mark(i + 1);
                g.Inc();
                f.Add(0.5);
            }
        },
        [&] {
            // Marks only add: a read never goes back.
            const std::int64_t now = m.Count();
            EXPECT_GE(now, last);
            last = now;
            // Ticks at once instead of waiting for the arbiter's interval, so that ticks overlap
            // with marks and must not disturb the count.
            detail::tickAll();
        });
    EXPECT_EQ(c.Count(), std::int64_t{threads} * perThread);
    // Thread i marks i + 1 each time: 20000 * (1 + ... + 16) = 20000 * 136 = 2720000.
    EXPECT_EQ(m.Count(), std::int64_t{perThread} * threads * (threads + 1) / 2);
    EXPECT_EQ(g.Value(), std::int64_t{threads} * perThread);
    // 0.5 and its multiples up to 160000 are exact in binary, so the sum can be compared for
    // equality in whatever order the adds came.
    EXPECT_EQ(f.Value(), threads * perThread * 0.5);
}

TEST(Concurrent, ShortLivedThreads) {
    const Counter c = NewCounter(on);
    // One add per thread, so that taking and handing back slots outweighs the adds: 8 rounds of 16
    // threads give 128.
    for (int round = 0; round < 8; ++round) race([&](int) { c.Inc(); }, [] {});
    EXPECT_EQ(c.Count(), 8 * threads);
}

TEST(Concurrent, MoreThreadsThanSlots) {
    // All alive at once: most hold a slot of their own, the rest share cells.
    const unsigned n = 2 * detail::stripeCount() + 3;
    const Counter c = NewCounter(on);
    const Meter m = NewMeter(on);
    auto made = NewBucketHistogram({0.5}, on);
    ASSERT_FALSE(made.second);
    const auto h = made.first;
    // Holds back the updates until all n threads exist. Otherwise early threads could finish and
    // hand back their slots before later ones start, and the shared cells might go unused. With 16
    // slots, n is 35.
    std::latch start(n);
    std::vector<std::thread> ts;
    for (unsigned i = 0; i < n; ++i)
        ts.emplace_back([&] {
            start.arrive_and_wait();
            for (int k = 0; k < 1000; ++k) {
                c.Inc();
                m.Mark(2);
                h.Update(k % 2);
            }
        });
    for (std::thread& t : ts) t.join();
    EXPECT_EQ(c.Count(), std::int64_t{n} * 1000);
    EXPECT_EQ(m.Count(), std::int64_t{n} * 2000);
    const BucketSnapshot s = h.Snapshot();
    // Each thread sends 500 zeros to the bucket up to 0.5 and 500 ones to the +Inf bucket, which
    // also adds 500 to the sum.
    EXPECT_EQ(s.Counts, (std::vector<std::uint64_t>{n * 500, n * 500}));
    EXPECT_EQ(s.Sum, n * 500);
    // Slots handed back are taken again by later threads, totals still exact.
    race([&](int) { c.Inc(); }, [] {});
    EXPECT_EQ(c.Count(), std::int64_t{n} * 1000 + threads);
    c.Clear();
    race([&](int) { c.Dec(); }, [] {});
    // The cells still hold the earlier adds, so this shows that counting restarts from the cleared
    // total and can go below zero.
    EXPECT_EQ(c.Count(), -threads);
}

TEST(Concurrent, BucketSnapshotsAreConsistent) {
    auto made = NewBucketHistogram({10, 100, 1000}, on);
    ASSERT_FALSE(made.second);
    const auto h = made.first;
    std::uint64_t last = 0;
    int snapshots = 0;
    race(
        [&](int i) {
            // Whole numbers: sums are exact, so mean == value for one value.
            for (int k = 0; k < perThread; ++k) h.Update(static_cast<double>((k * 7 + i) % 2000));
        },
        [&] {
            const BucketSnapshot s = h.Snapshot();
            ++snapshots;
            std::uint64_t sum = 0;
            for (const std::uint64_t n : s.Counts) sum += n;
            // Buckets and count are separate words in a shard; a snapshot that caught an update
            // halfway would make them differ.
            EXPECT_EQ(sum, s.Count);
            EXPECT_EQ(s.Cumulative().back(), s.Count);
            EXPECT_GE(s.Count, last);
            last = s.Count;
            // With no value yet, Min and Max describe nothing, so they are checked only from the
            // first one on.
            if (s.Count > 0) {
                EXPECT_LE(s.Min, s.Mean());
                EXPECT_LE(s.Mean(), s.Max);
                EXPECT_GE(s.Min, 0);
                EXPECT_LE(s.Max, 1999);
            }
        });
    const BucketSnapshot s = h.Snapshot();
    EXPECT_EQ(s.Count, std::uint64_t{threads} * perThread);
    // 7 and 2000 share no factor, so each thread runs through all of 0 to 1999 in every 2000
    // updates, and both ends are certain to occur.
    EXPECT_EQ(s.Min, 0);
    EXPECT_EQ(s.Max, 1999);
    EXPECT_GT(snapshots, 0);
}

TEST(Concurrent, NativeSnapshotsAreConsistent) {
    // A small limit, so that writers halve the resolution while snapshots merge.
    auto made = NewNativeHistogram({.Schema = 8, .MaxBuckets = 12}, on);
    ASSERT_FALSE(made.second);
    const auto h = made.first;
    std::uint64_t last = 0;
    race(
        [&](int i) {
            for (int k = 0; k < perThread; ++k)
                h.Observe((k % 2 ? -1 : 1) * (1 + (k * 7 + i) % 2000));
        },
        [&] {
            const NativeSnapshot s = h.Snapshot();
            std::uint64_t sum = s.ZeroCount + s.NonFinite;
            for (const std::uint64_t n : s.Positive) sum += n;
            for (const std::uint64_t n : s.Negative) sum += n;
            EXPECT_EQ(sum, s.Count);
            EXPECT_LE(s.Positive.size(), 12u);
            EXPECT_GE(s.Count, last);
            last = s.Count;
        });
    const NativeSnapshot s = h.Snapshot();
    EXPECT_EQ(s.Count, std::uint64_t{threads} * perThread);
    EXPECT_EQ(h.Count(), s.Count);
}

/// A writer stopped by a signal wherever it is, often in the middle of an
/// update: the handler holds it until `resume`.
std::atomic<bool> held{false}, resume{false};
void hold(int) {
    held.store(true);
    while (!resume.load()) {
    }
}

/// Stops a thread that runs `update` and counts its updates 200 times; each
/// time a snapshot (count and bucket sum from `snap`) must come back while
/// it is stopped, whole, with no update it did not finish, and the updates
/// it did finish before must all come once it runs again.
template <class Update, class Snap>
void stopWriterMidUpdate(Update update, Snap snap) {
    struct sigaction sa {};
    sa.sa_handler = hold;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, nullptr), 0);
    std::atomic<std::uint64_t> finished{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (std::uint64_t n = 1; !stop.load(std::memory_order_relaxed); ++n) {
            update(n);
            finished.store(n);
        }
    });
    int late = 0;
    std::uint64_t last = 0;
    for (int round = 0; round < 200; ++round) {
        held = false;
        resume = false;
        ASSERT_EQ(::pthread_kill(writer.native_handle(), SIGUSR1), 0);
        while (!held.load()) {
        }
        const std::uint64_t before = finished.load();  // seq_cst: its update's stores seen
        const auto [count, buckets] = snap();
        EXPECT_EQ(count, buckets);
        EXPECT_LE(count, before + 1);  // at most the update it is in, never half
        EXPECT_GE(count, last);
        late += count < before;
        last = count;
        resume = true;
        // Running again, it finishes that update; the next snapshot has all
        // it finished before it stopped.
        while (finished.load() < before + 2) {
        }
        const auto [c2, b2] = snap();
        EXPECT_EQ(c2, b2);
        EXPECT_GE(c2, before);
        EXPECT_GE(c2, last);
        last = c2;
    }
    stop = true;
    writer.join();
    signal(SIGUSR1, SIG_DFL);
#if !defined(__SANITIZE_THREAD__)
    // The signal lands inside an update often enough: the pending path ran.
    EXPECT_GT(late, 0);
#endif
}

TEST(Concurrent, StoppedWriterHoldsNoBucketSnapshotUp) {
    const BucketHistogram h = NewBucketHistogram({1, 10, 100}, on).first;
    stopWriterMidUpdate([&](std::uint64_t n) { h.Update(static_cast<double>(n % 200)); },
                        [&] {
                            const BucketSnapshot s = h.Snapshot();
                            std::uint64_t b = 0;
                            for (const std::uint64_t c : s.Counts) b += c;
                            return std::pair{s.Count, b};
                        });
}

TEST(Concurrent, StoppedWriterHoldsNoNativeSnapshotUp) {
    const NativeHistogram h = NewNativeHistogram({.MaxBuckets = 8}, on).first;
    stopWriterMidUpdate([&](std::uint64_t n) { h.Observe(static_cast<double>(n % 5000) - 100); },
                        [&] {
                            const NativeSnapshot s = h.Snapshot();
                            std::uint64_t b = s.ZeroCount + s.NonFinite;
                            for (const std::uint64_t c : s.Positive) b += c;
                            for (const std::uint64_t c : s.Negative) b += c;
                            return std::pair{s.Count, b};
                        });
}

TEST(Concurrent, ReservoirSnapshotsAreConsistent) {
    for (const Sample sample : {ExpDecaySample(), UniformSample(100)}) {
        SCOPED_TRACE(static_cast<int>(sample.kind));
        auto made = NewHistogram(sample, on);
        ASSERT_FALSE(made.second);
        const auto h = made.first;
        race(
            [&](int i) {
                for (int k = 0; k < perThread; ++k) h.Update((k + i) % 5000);
            },
            [&] {
                const HistogramSnapshot s = h.Snapshot();
                EXPECT_LE(s.Size(), sample.Size);
                // A value must not show up in the sample before it is counted, even in a snapshot
                // taken in mid-update.
                EXPECT_LE(static_cast<std::int64_t>(s.Size()), s.Count);
                EXPECT_TRUE(std::is_sorted(s.Values.begin(), s.Values.end()));
                if (s.Size() > 0) {
                    EXPECT_LE(s.Min(), s.Mean());
                    EXPECT_LE(s.Mean(), s.Max());
                    EXPECT_LE(s.Percentile(0.5), s.Percentile(0.99));
                }
            });
        const HistogramSnapshot s = h.Snapshot();
        EXPECT_EQ(s.Count, std::int64_t{threads} * perThread);
        // After 320000 updates the sample must be full, not just within its limit as above.
        EXPECT_EQ(s.Size(), sample.Size);
    }
}

TEST(Concurrent, TimersAndSnapshots) {
    const Timer t = NewTimer(on);
    race(
        [&](int) {
            for (int k = 0; k < perThread / 10; ++k) {
                // Nothing stops the timing by hand: each pass has counted as one by the time `s`
                // goes out of scope.
                auto s = t.Start();
            }
        },
        [&] {
            const TimerSnapshot s = t.Snapshot();
            // The first snapshot may come before any timing has ended, so this has to hold for an
            // empty one too.
            EXPECT_LE(s.Durations.Min(), s.Durations.Max());
        });
    EXPECT_EQ(t.Count(), threads * (perThread / 10));
    EXPECT_EQ(t.Snapshot().Rate.Count, threads * (perThread / 10));
}

TEST(Concurrent, RegistryGivesEveryThreadTheSameMetric) {
    const Registry r = NewRegistry();
    std::vector<Counter> got(threads);
    race(
        [&](int i) {
            const Registry child = r.WithPrefix("shared/");
            for (int k = 0; k < 200; ++k) {
                auto [c, err] = child.GetOrRegisterCounter("c", on);
                EXPECT_FALSE(err);
                c.Inc();
                // Each thread writes only its own element, and they are read after the joins, so
                // no lock is needed.
                got[static_cast<std::size_t>(i)] = c;
                // Churn beside it: own names come and go, families are listed.
                const std::string own = "own" + std::to_string(i);
                EXPECT_FALSE(r.GetOrRegisterMeter(own, on).second);
                // No other thread uses this name, so the meter just registered must still be there
                // to remove.
                EXPECT_TRUE(r.Unregister(own));
            }
        },
        [&] {
            // A meter may be unregistered between the listing and this call, so an entry has to
            // stay usable after that.
            for (const Entry& e : r.Entries()) (void)e.Snapshot();
        });
    for (const Counter& c : got) EXPECT_EQ(c, got[0]);
    // Had two threads each made a counter, the adds would be split between them and fall short of
    // 16 * 200 = 3200.
    EXPECT_EQ(got[0].Count(), threads * 200);
}

}  // namespace
}  // namespace chainkit::metrics
