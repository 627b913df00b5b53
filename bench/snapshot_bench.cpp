// How long a snapshot of a busy bucketed (or native) histogram takes while 16
// writers update it and spinning threads keep every core busy, so that
// writers are preempted in the middle of updates. Prints the median, 99th
// percentile and worst snapshot time, over all snapshots and over those
// during which the snapshotting thread itself kept its CPU (no involuntary
// context switch): no histogram can help a reader the scheduler takes off.
//
//   snapshot_bench [writers=16] [load threads=2*cores] [seconds=10] [bucket|native]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "chainkit/metrics/histogram.hpp"
#include "chainkit/metrics/native.hpp"

using namespace chainkit::metrics;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int writers = argc > 1 ? std::atoi(argv[1]) : 16;
    const int load =
        argc > 2 ? std::atoi(argv[2]) : 2 * static_cast<int>(std::thread::hardware_concurrency());
    const double seconds = argc > 3 ? std::atof(argv[3]) : 10;
    const bool native = argc > 4 && std::strcmp(argv[4], "native") == 0;
    const BucketHistogram bh = NewBucketHistogram(DefBuckets(), Gate::Always).first;
    const NativeHistogram nh = NewNativeHistogram(NativeOptions{}, Gate::Always).first;

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            double v = i;
            while (!stop.load(std::memory_order_relaxed)) {
                for (int k = 0; k < 1024; ++k) {
                    v = v >= 20 ? 0.001 : v * 1.37 + 0.001;
                    if (native) {
                        nh.Observe(v);
                    } else {
                        bh.Update(v);
                    }
                }
            }
        });
    }
    for (int i = 0; i < load; ++i) {
        threads.emplace_back([&] {
            volatile std::uint64_t x = 0;
            while (!stop.load(std::memory_order_relaxed)) x = x + 1;
        });
    }

    const auto switches = [] {
        rusage ru{};
        ::getrusage(RUSAGE_THREAD, &ru);
        return ru.ru_nivcsw;
    };
    std::vector<double> us, kept;
    std::uint64_t badCounts = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const long sw = switches();
        const auto t0 = Clock::now();
        std::uint64_t count = 0, buckets = 0;
        if (native) {
            const NativeSnapshot s = nh.Snapshot();
            count = s.Count;
            buckets = s.ZeroCount;
            for (const auto c : s.Positive) buckets += c;
            for (const auto c : s.Negative) buckets += c;
        } else {
            const BucketSnapshot s = bh.Snapshot();
            count = s.Count;
            for (const auto c : s.Counts) buckets += c;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (switches() == sw) kept.push_back(us.back());
        badCounts += count != buckets;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (auto& t : threads) t.join();
    const auto report = [](const char* what, std::vector<double>& v) {
        if (v.empty()) return;
        std::sort(v.begin(), v.end());
        std::printf("  %s %zu: median %.1f us, p99 %.1f us, max %.1f us\n", what, v.size(),
                    v[v.size() / 2], v[v.size() * 99 / 100], v.back());
    };
    std::printf("%s: %d writers, %d load threads; inconsistent snapshots %llu\n",
                native ? "native" : "bucket", writers, load,
                static_cast<unsigned long long>(badCounts));
    report("all snapshots", us);
    report("reader kept its CPU", kept);
    return badCounts == 0 ? 0 : 1;
}
