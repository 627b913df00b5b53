#pragma once

/// Threads that the passes over one big document share: made once, before
/// the first pass, and handed one job at a time. A thread that waits spins a
/// little before it sleeps, and a change wakes the kernel only for sleepers:
/// on a virtual machine a wake-up costs as much as a block of work.

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace rollup::cmd {

/// A word that threads wait on until it holds what they want.
class Signal {
public:
    explicit Signal(std::uint32_t v = 0) noexcept : value_(v) {}

    std::uint32_t load() const noexcept { return value_.load(std::memory_order_acquire); }

    /// Stores `v` and wakes whoever sleeps on the word.
    void store(std::uint32_t v) noexcept;
    /// Takes one off the word, and wakes whoever sleeps on it.
    void decrement() noexcept;
    /// Stores `v` where the word holds `expected`, waking sleepers; false,
    /// and nothing changed, where it holds anything else.
    bool replace(std::uint32_t expected, std::uint32_t v) noexcept;

    /// Waits until `done(value)`, and returns that value.
    template <class Done>
    std::uint32_t await(Done done) noexcept {
        std::uint32_t v = load();
        if (done(v)) return v;
        for (const auto until = Clock::now() + spin; !done(v = load());) {
            for (int i = 0; i < 16; ++i) pause();
            if (Clock::now() > until) break;
        }
        if (done(v)) return v;
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        while (!done(v = value_.load(std::memory_order_seq_cst))) sleep(v);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        return v;
    }

private:
    /// Spins this long before sleeping: some blocks of work, and longer than
    /// a wake-up, which on a virtual machine takes tens of microseconds (30
    /// made the command 1.5 times as slow); not much longer, since on a
    /// shared machine a spinning thread holds a core that a working one
    /// needs (1000 took a third of the cycles and 1.15 times as long).
    using Clock = std::chrono::steady_clock;
    static constexpr auto spin = std::chrono::microseconds(100);
    static void pause() noexcept {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }
    /// Sleeps while the word holds `old`.
    void sleep(std::uint32_t old) noexcept;
    void wake() noexcept;

    alignas(64) std::atomic<std::uint32_t> value_;
    std::atomic<std::uint32_t> sleepers_{0};
};

/// The cores this process may run on (its affinity, as `taskset` or a
/// container sets it), at least 1.
unsigned AvailableCores() noexcept;

/// `threads` threads in all: the caller's and `threads - 1` made in the
/// background by the first of them, as many as the system gives. A job is
/// shared by the threads that are ready while the caller runs its part: a
/// job must be done whole by the caller alone where no other thread comes.
/// The threads' stacks are small (`stackBytes`): the jobs need little, and
/// under an address-space limit every stack counts.
class Workers {
public:
    explicit Workers(unsigned threads);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    /// The threads asked for, the caller's included.
    unsigned size() const noexcept { return size_; }

    /// Each thread's stack.
    static constexpr std::size_t stackBytes = std::size_t{256} << 10;

    /// Runs `job(0)` on the caller's thread and `job(i)` on each thread i
    /// (from 1) that comes while it runs, and returns once all have returned.
    void run(const std::function<void(unsigned)>& job);

private:
    /// A thread of the pool: which one, once made.
    struct Thread {
        Workers* pool;
        unsigned index;
        pthread_t id{};
    };
    static void* start(void* thread) noexcept;
    bool make(Thread& t) noexcept;
    void first();
    void serve(unsigned i);

    const unsigned size_;
    const std::function<void(unsigned)>* job_ = nullptr;
    Signal round_;  ///< counts jobs handed out, in twos; its low bit ends the threads
    Signal open_;   ///< `openBit` while a job takes threads, and how many run it
    std::unique_ptr<Thread[]> threads_;  ///< from 1; the others made and joined by the first
    unsigned made_ = 0;                  ///< threads made by the first, itself not counted
    bool firstMade_ = false;
    bool haveCores_ = false;  ///< whether `cores_` holds the process's affinity
    cpu_set_t cores_{};
};

}  // namespace rollup::cmd
