#include "rollup/cmd/internal/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using rollup::cmd::Signal;
using rollup::cmd::Workers;

/// Runs rounds of a job that hands out `items` one at a time, on `threads`,
/// and checks that each round did every item once, whoever came.
void runRounds(Workers& w, int rounds, std::size_t items) {
    std::vector<std::atomic<int>> done(items);
    for (int r = 0; r < rounds; ++r) {
        std::atomic<std::size_t> next{0};
        std::atomic<int> helped{0};
        w.run([&](unsigned i) {
            ASSERT_LT(i, w.size());
            if (i != 0) helped.fetch_add(1, std::memory_order_relaxed);
            for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < items;)
                done[k].fetch_add(1, std::memory_order_relaxed);
        });
        // Every item done by the time run returns, and once.
        for (std::size_t k = 0; k < items; ++k) {
            ASSERT_EQ(done[k].exchange(0, std::memory_order_relaxed), 1) << "round " << r;
        }
        ASSERT_LT(helped.load(), static_cast<int>(w.size()));
    }
}

TEST(Workers, EveryRoundIsDoneOnceWhoeverComes) {
    // Pools made and ended at once, while their threads are still being made
    // (the caller may do a job alone), and pools kept for many rounds, small
    // and large; one thread means the caller alone.
    const struct {
        unsigned threads;
        int pools, rounds;
        std::size_t items;
    } cases[] = {
        {1, 3, 100, 50}, {2, 200, 3, 10}, {8, 100, 2, 1000}, {4, 2, 2000, 64}, {16, 1, 500, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads");
        for (int p = 0; p < c.pools; ++p) {
            Workers w(c.threads);
            EXPECT_EQ(w.size(), c.threads);
            runRounds(w, c.rounds, c.items);
        }
    }
}

TEST(Workers, ThreadsThatSleepBetweenRoundsComeBack) {
    // Long enough between rounds for every waiting thread to sleep on the
    // futex, so each round has to wake them; the job waits for all of them.
    Workers w(4);
    for (int r = 0; r < 5; ++r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::atomic<int> came{0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        w.run([&](unsigned) {
            came.fetch_add(1);
            // Held open until every thread is in: a round is open to all.
            while (came.load() < 4 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        });
        ASSERT_EQ(came.load(), 4) << "round " << r;
    }
}

TEST(Signal, AWaiterSeesEveryChangeItWaitsFor) {
    // Two threads hand a count back and forth, each waiting (spinning, then
    // sleeping) for the other's value; a lost wake-up would hang.
    Signal s;
    constexpr std::uint32_t last = 20000;
    std::thread other([&] {
        for (std::uint32_t v = 1; v < last; v += 2) {
            s.await([v](std::uint32_t x) { return x == v; });
            s.store(v + 1);
        }
    });
    for (std::uint32_t v = 0; v < last; v += 2) {
        s.await([v](std::uint32_t x) { return x == v; });
        s.store(v + 1);
        if (v % 4000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    other.join();
    EXPECT_EQ(s.load(), last);
    EXPECT_TRUE(s.replace(last, 7));
    EXPECT_FALSE(s.replace(last, 8));
    s.decrement();
    EXPECT_EQ(s.load(), 6u);
}

}  // namespace
