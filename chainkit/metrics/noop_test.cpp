// With the switches off, making and using metrics of every kind allocates
// nothing and starts no thread. A binary of its own: it counts every
// operator new of the process, and no other test has made a live meter.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "chainkit/metrics/registry.hpp"

namespace {
std::atomic<long> allocations{0};

void* counted(std::size_t n, std::size_t align) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = align > alignof(std::max_align_t)
                  ? std::aligned_alloc(align, (n + align - 1) / align * align)
                  : std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

/// Threads of this process, from /proc.
int threadCount() {
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}
}  // namespace

void* operator new(std::size_t n) {
    return counted(n, 0);
}
void* operator new[](std::size_t n) {
    return counted(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
    return counted(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return counted(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

namespace chainkit::metrics {
namespace {

TEST(SwitchesOff, NothingAllocatedNothingStarted) {
    ASSERT_FALSE(Enabled);
    ASSERT_FALSE(EnabledExpensive);
    const int threads = threadCount();
    ASSERT_GT(threads, 0);
    const long before = allocations.load();
    for (const Gate g : {Gate::Normal, Gate::Expensive}) {
        NewCounter(g).Inc();
        NewGauge(g).Update(1);
        NewGaugeFloat64(g).Update(1);
        NewMeter(g).Mark();
        NewHistogram(g).Update(1);
        NewBucketHistogram({}, g).first.Update(1);
        const Timer t = NewTimer(g);
        t.Time([] {});
        t.Update(std::chrono::seconds(1));
        { auto s = t.Start(); }
        (void)GetOrRegisterCounter("c", g).first;
        (void)GetOrRegisterMeter("m", g).first;
        (void)GetOrRegisterTimer("t", g).first;
        (void)GetOrRegisterHistogram("h", g).first;
        (void)Registry().GetOrRegisterGauge("g", Gate::Always).first;
    }
    const long after = allocations.load();
    EXPECT_EQ(after, before);
    EXPECT_EQ(threadCount(), threads);
    EXPECT_FALSE(detail::arbiterRunning());

    // The counting works: a live meter allocates and starts the arbiter.
    const Meter m = NewMeter(Gate::Always);
    EXPECT_GT(allocations.load(), after);
    EXPECT_TRUE(detail::arbiterRunning());
    EXPECT_GT(threadCount(), threads);  // TSan may start one of its own too
}

}  // namespace
}  // namespace chainkit::metrics
