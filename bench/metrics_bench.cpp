// Metrics under contention, side by side with the usual ways: a counter
// incremented from 16 threads against one shared std::atomic<double> with a
// compare-and-swap loop and one shared fetch_add; the same from one thread;
// histogram updates from 16 threads against a reservoir behind one mutex; and
// the no-op forms, which must cost one predictable branch.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "chainkit/metrics/counter.hpp"
#include "chainkit/metrics/histogram.hpp"
#include "chainkit/metrics/meter.hpp"
#include "chainkit/metrics/native.hpp"
#include "chainkit/metrics/timer.hpp"

namespace {

using namespace chainkit::metrics;

// Thread count of the contended rows. The benchmarks registered with it also run with 1 thread, so
// each prints an uncontended and a contended figure.
constexpr int contended = 16;

// ---- counters -------------------------------------------------------------------

struct alignas(64) SharedInt {
    // The struct's 64-byte alignment also pads its size to 64, so sharedInt and sharedDouble never
    // sit in the same 64-byte block and the two baselines don't disturb each other.
    std::atomic<std::int64_t> v{0};
};
struct alignas(64) SharedDouble {
    std::atomic<double> v{0};
};
SharedInt sharedInt;
SharedDouble sharedDouble;

// The function-local static is built once, even when 16 threads arrive together. Every caller gets
// the same counter, so the threads really contend, and the exemplar benchmark increments it too.
const Counter& liveCounter() {
    static const Counter c = NewCounter(Gate::Always);
    return c;
}

void BM_CounterInc(benchmark::State& state) {
    const Counter& c = liveCounter();
    for (auto _ : state) c.Inc();
}
// Real time makes the rows report wall-clock time instead of CPU time, which is what matters when
// threads wait on each other.
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(contended)->UseRealTime();

void BM_SharedFetchAdd(benchmark::State& state) {
    for (auto _ : state) sharedInt.v.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_SharedFetchAdd)->Threads(1)->Threads(contended)->UseRealTime();

void BM_SharedDoubleCas(benchmark::State& state) {
    for (auto _ : state) {
        double old = sharedDouble.v.load(std::memory_order_relaxed);
        // A failed exchange writes the current value into old, so the body stays empty and old + 1
        // is computed afresh on each try. The weak form may also fail spuriously, which costs one
        // more turn.
        while (!sharedDouble.v.compare_exchange_weak(old, old + 1, std::memory_order_relaxed)) {
        }
    }
}
BENCHMARK(BM_SharedDoubleCas)->Threads(1)->Threads(contended)->UseRealTime();

void BM_MeterMark(benchmark::State& state) {
    static const Meter m = NewMeter(Gate::Always);
    for (auto _ : state) m.Mark();
}
BENCHMARK(BM_MeterMark)->Threads(1)->Threads(contended)->UseRealTime();

// ---- histograms -----------------------------------------------------------------

double coarseSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    // Whole seconds plus nanoseconds as a fraction: 5 s and 250000000 ns give 5.25.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One engine per thread, so drawing needs no lock and adds no shared state to the mutex baselines.
thread_local std::minstd_rand rng{std::random_device{}()};

/// The plain way: one reservoir of 1028 values behind one mutex, with the
/// same forward-decaying priorities as ours.
class MutexExpDecay {
public:
    void update(std::int64_t v) {
        // The distribution yields [0, 1), so 0 is possible. The added 2^-53 keeps u above zero for
        // the division below. Drawing before the lock keeps the critical section short.
        const double u = (std::uniform_real_distribution<double>(0, 1)(rng)) + 0x1p-53;
        const std::lock_guard lk(mu_);
        ++count_;
        sum_ += v;
        // Later values get larger priorities, so older ones tend to be evicted first. At 100 s
        // after start_ with u = 0.5 this is exp(1.5) / 0.5, about 8.96; at 0 s the same u gives 2.
        const double p = std::exp(0.015 * (coarseSeconds() - start_)) / u;
        // Comparing with > turns the standard max-heap into a min-heap, so front() is the lowest
        // priority kept. All the heap calls must use this same order.
        const auto cmp = [](const Item& a, const Item& b) { return a.p > b.p; };
        if (heap_.size() < 1028) {
            heap_.push_back({p, v});
            std::push_heap(heap_.begin(), heap_.end(), cmp);
        } else if (p > heap_.front().p) {
            // pop_heap moves the lowest item to the back, where it is overwritten, and push_heap
            // restores the order. The size stays at 1028.
            std::pop_heap(heap_.begin(), heap_.end(), cmp);
            heap_.back() = {p, v};
            std::push_heap(heap_.begin(), heap_.end(), cmp);
        }
    }

private:
    struct Item {
        double p;
        std::int64_t v;
    };
    std::mutex mu_;
    std::int64_t count_ = 0, sum_ = 0;
    double start_ = coarseSeconds();
    std::vector<Item> heap_;
};

/// A uniform reservoir (algorithm R) behind one mutex.
class MutexUniform {
public:
    void update(std::int64_t v) {
        const std::lock_guard lk(mu_);
        ++count_;
        sum_ += v;
        if (values_.size() < 1028) {
            values_.push_back(v);
        } else {
            // count_ already includes v, so r is uniform over all values seen. One draw decides
            // both whether v is kept and which slot it replaces: at count_ = 2056, r falls below
            // 1028 half the time.
            const auto r = std::uniform_int_distribution<std::int64_t>(0, count_ - 1)(rng);
            if (r < 1028) values_[static_cast<std::size_t>(r)] = v;
        }
    }

private:
    std::mutex mu_;
    std::int64_t count_ = 0, sum_ = 0;
    std::vector<std::int64_t> values_;
};

void BM_HistogramExpDecay(benchmark::State& state) {
    static const Histogram h = NewHistogram(Gate::Always);
    // Each thread starts at its own index and the mask cycles through 0 to 1023, so thread 3
    // records 3, 4, ... 1023, 0, and so on.
    std::int64_t v = state.thread_index();
    for (auto _ : state) h.Update(v++ & 1023);
}
BENCHMARK(BM_HistogramExpDecay)->Threads(1)->Threads(contended)->UseRealTime();

void BM_HistogramUniform(benchmark::State& state) {
    static const Histogram h = NewHistogram(UniformSample(), Gate::Always).first;
    std::int64_t v = state.thread_index();
    for (auto _ : state) h.Update(v++ & 1023);
}
BENCHMARK(BM_HistogramUniform)->Threads(1)->Threads(contended)->UseRealTime();

void BM_BucketHistogram(benchmark::State& state) {
    static const BucketHistogram h = NewBucketHistogram(DefBuckets(), Gate::Always).first;
    std::int64_t v = state.thread_index();
    // Dividing by 100 spreads the values over 0 to 10.23 in steps of 0.01.
    for (auto _ : state) h.Update(static_cast<double>(v++ & 1023) / 100);
}
BENCHMARK(BM_BucketHistogram)->Threads(1)->Threads(contended)->UseRealTime();

// With an exemplar each time: the exemplar's labels made and kept under its lock.
void BM_CounterIncWithExemplar(benchmark::State& state) {
    const Counter& c = liveCounter();
    for (auto _ : state) {
        const chainkit::Error err =
            c.IncWithExemplar(1, {{"trace_id", "4bf92f3577b34da6a3ce929d0e0e4736"}});
        benchmark::DoNotOptimize(err);
    }
}
BENCHMARK(BM_CounterIncWithExemplar)->Threads(1)->Threads(contended)->UseRealTime();

void BM_BucketHistogramWithExemplar(benchmark::State& state) {
    static const BucketHistogram h = NewBucketHistogram(DefBuckets(), Gate::Always).first;
    std::int64_t v = state.thread_index();
    for (auto _ : state) {
        const chainkit::Error err =
            h.UpdateWithExemplar(static_cast<double>(v++ & 1023) / 100,
                                 {{"trace_id", "4bf92f3577b34da6a3ce929d0e0e4736"}});
        benchmark::DoNotOptimize(err);
    }
}
BENCHMARK(BM_BucketHistogramWithExemplar)->Threads(1)->Threads(contended)->UseRealTime();

// The same values into a native histogram (schema 3, 160 buckets a sign).
void BM_NativeHistogram(benchmark::State& state) {
    static const NativeHistogram h = NewNativeHistogram({}, Gate::Always).first;
    std::int64_t v = state.thread_index();
    for (auto _ : state) h.Observe(static_cast<double>(v++ & 1023) / 100);
}
BENCHMARK(BM_NativeHistogram)->Threads(1)->Threads(contended)->UseRealTime();

void BM_MutexExpDecay(benchmark::State& state) {
    // Shared by all threads and kept between runs, so once 1028 values are in, later runs measure
    // the full reservoir and not its filling.
    static MutexExpDecay h;
    std::int64_t v = state.thread_index();
    for (auto _ : state) h.update(v++ & 1023);
}
BENCHMARK(BM_MutexExpDecay)->Threads(1)->Threads(contended)->UseRealTime();

void BM_MutexUniform(benchmark::State& state) {
    static MutexUniform h;
    std::int64_t v = state.thread_index();
    for (auto _ : state) h.update(v++ & 1023);
}
BENCHMARK(BM_MutexUniform)->Threads(1)->Threads(contended)->UseRealTime();

// ---- the no-op forms --------------------------------------------------------------

// The handle is reloaded every iteration (DoNotOptimize makes it escape), so
// the branch is not hoisted out of the loop.
void BM_NoOpCounterInc(benchmark::State& state) {
    // A default-constructed handle is the no-op form, in contrast to the ones made with NewCounter
    // above.
    Counter c;
    for (auto _ : state) {
        benchmark::DoNotOptimize(c);
        c.Inc();
    }
}
BENCHMARK(BM_NoOpCounterInc);

void BM_NoOpMeterMark(benchmark::State& state) {
    Meter m;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m);
        m.Mark();
    }
}
BENCHMARK(BM_NoOpMeterMark);

void BM_NoOpHistogramUpdate(benchmark::State& state) {
    Histogram h;
    for (auto _ : state) {
        benchmark::DoNotOptimize(h);
        h.Update(7);
    }
}
BENCHMARK(BM_NoOpHistogramUpdate);

void BM_NoOpTimerScope(benchmark::State& state) {
    Timer t;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t);
        // The named object lives until the end of the iteration, so its destruction is timed along
        // with Start.
        auto s = t.Start();
    }
}
BENCHMARK(BM_NoOpTimerScope);

// The loop and the escaped handle with no call: subtract this row from the no-op rows to see what
// the call itself adds.
void BM_EmptyLoop(benchmark::State& state) {
    Counter c;
    for (auto _ : state) benchmark::DoNotOptimize(c);
}
BENCHMARK(BM_EmptyLoop);

}  // namespace
