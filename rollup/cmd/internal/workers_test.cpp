#include "rollup/cmd/internal/workers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "rollup/cmd/internal/threaded_passes.hpp"

namespace {

using rollup::cmd::AvailableCores;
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

TEST(Workers, ThreadsHaveSmallStacksAndEveryCoreTheProcessHas) {
    // Each thread is made for the cores but its maker's, to start on an idle
    // one; once running, it may use all of them again.
    cpu_set_t process;
    ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
    Workers w(6);
    std::atomic<int> came{0}, wrong{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    w.run([&](unsigned i) {
        if (i == 0) {
            // The others come while the caller waits for them.
            while (came.load() < 5 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            return;
        }
        came.fetch_add(1);
        cpu_set_t mine;
        pthread_attr_t attr;
        std::size_t stack = 0;
        if (sched_getaffinity(0, sizeof mine, &mine) != 0 || !CPU_EQUAL(&mine, &process) ||
            pthread_getattr_np(pthread_self(), &attr) != 0) {
            wrong.fetch_add(1);
            return;
        }
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        if (stack > 4 * Workers::stackBytes) wrong.fetch_add(1);
    });
    EXPECT_EQ(came.load(), 5);
    EXPECT_EQ(wrong.load(), 0);
}

TEST(AvailableCores, FollowsTheAffinity) {
    cpu_set_t process;
    ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
    EXPECT_EQ(AvailableCores(), static_cast<unsigned>(CPU_COUNT(&process)));
    // Narrowed to one core (in a child, so the test's own stays as it is).
    int first = 0;
    while (!CPU_ISSET(first, &process)) ++first;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        _exit(sched_setaffinity(0, sizeof one, &one) == 0 && AvailableCores() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(DropPagesOnThreads, EveryPageGoesAndAFileStaysReadable) {
    // Mappings that start and end off the 2 MiB parts, on one thread and on
    // several: every page of anonymous memory freed (mincore), and a file's
    // mapping read again from the file.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t size = (std::size_t{9} << 20) + 3 * page;
    const std::string path = ::testing::TempDir() + "drop_pages.bin";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    for (const unsigned threads : {1u, 5u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Workers w(threads);
        // A page in, so that the first part is short, and a page after.
        void* m = mmap(nullptr, size + 2 * page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        char* anon = static_cast<char*>(m) + page;
        std::fill(anon - page, anon + size + page, 'x');
        rollup::cmd::DropPagesOnThreads(w, {anon, size});
        std::vector<unsigned char> resident(size / page);
        ASSERT_EQ(mincore(anon, size, resident.data()), 0);
        EXPECT_EQ(std::count(resident.begin(), resident.end(), 0), std::ptrdiff_t(size / page));
        EXPECT_EQ(std::count(anon, anon + size, 0), std::ptrdiff_t(size));
        // The pages around it stay.
        EXPECT_EQ(std::count(anon - page, anon, 'x'), std::ptrdiff_t(page));
        EXPECT_EQ(std::count(anon + size, anon + size + page, 'x'), std::ptrdiff_t(page));
        munmap(m, size + 2 * page);

        void* f = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        ASSERT_NE(f, MAP_FAILED);
        const std::string_view file(static_cast<const char*>(f), size);
        ASSERT_EQ(pwrite(fd, "ends", 4, static_cast<off_t>(size - 4)), 4);
        ASSERT_EQ(file.substr(size - 4), "ends");
        rollup::cmd::DropPagesOnThreads(w, {file.data(), size});
        EXPECT_EQ(file.substr(size - 4), "ends");
        EXPECT_EQ(file.find_first_not_of('\0'), size - 4);
        munmap(f, size);
    }
    close(fd);
    unlink(path.c_str());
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
