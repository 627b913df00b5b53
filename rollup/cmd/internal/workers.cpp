#include "rollup/cmd/internal/workers.hpp"

#include <algorithm>
#include <climits>
#include <thread>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/cpu/placement.hpp"
#include "rollup/cmd/internal/huge_pages.hpp"

namespace rollup::cmd {

// The futex itself: std::atomic's wait yields the processor in a loop first,
// which on a busy machine hands it to other processes for milliseconds.
void Signal::sleep(std::uint32_t old) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&value_), FUTEX_WAIT_PRIVATE, old,
              nullptr, nullptr, 0);
}

// Sequentially consistent on both sides: a sleeper that is counted after the
// change's look at the count sees the change before it sleeps.
void Signal::wake() noexcept {
    if (sleepers_.load(std::memory_order_seq_cst) != 0)
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&value_), FUTEX_WAKE_PRIVATE, INT_MAX,
                  nullptr, nullptr, 0);
}

void Signal::store(std::uint32_t v) noexcept {
    value_.store(v, std::memory_order_seq_cst);
    wake();
}

bool Signal::replace(std::uint32_t expected, std::uint32_t v) noexcept {
    if (!value_.compare_exchange_strong(expected, v, std::memory_order_seq_cst)) return false;
    wake();
    return true;
}

void Signal::decrement() noexcept {
    value_.fetch_sub(1, std::memory_order_seq_cst);
    wake();
}

namespace {
constexpr std::uint32_t quit = 1;  // the round's low bit; rounds count in twos
// `open_`: the open bit, the round it is open for (15 bits of it), and the
// count of threads running the job (16 bits; at most 1024 threads).
constexpr std::uint32_t openBit = std::uint32_t{1} << 31;
constexpr std::uint32_t openFor(std::uint32_t round) {
    return openBit | ((round >> 1) & 0x7fff) << 16;
}
constexpr std::uint32_t countBits = 0xffff;
}  // namespace

unsigned AvailableCores() noexcept {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
    return std::max(std::thread::hardware_concurrency(), 1u);
}

Workers::Workers(unsigned threads) : size_(std::max(threads, 1u)) {
    if (size_ == 1) return;
    threads_ = std::make_unique<Thread[]>(size_);
    for (unsigned i = 1; i < size_; ++i) threads_[i] = {this, i};
    haveCores_ = ::sched_getaffinity(0, sizeof cores_, &cores_) == 0;
    firstMade_ = make(threads_[1]);
}

Workers::~Workers() {
    round_.store(round_.load() | quit);
    if (firstMade_) ::pthread_join(threads_[1].id, nullptr);
}

bool Workers::make(Thread& t) noexcept {
#ifdef ROLLUP_SANITIZED
    constexpr std::size_t stack = 4 * stackBytes;  // the sanitizers' frames are larger
#else
    constexpr std::size_t stack = stackBytes;
#endif
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    // Off its maker's core (a third of the work waited there), then back.
    cpu_set_t others;
    if (haveCores_ && chainkit::cpu::OtherCpus(cores_, others))
        ::pthread_attr_setaffinity_np(&attr, sizeof others, &others);
    const bool made =
        ::pthread_attr_setstacksize(
            &attr, std::max(stack, static_cast<std::size_t>(PTHREAD_STACK_MIN))) == 0 &&
        ::pthread_create(&t.id, &attr, start, &t) == 0;
    ::pthread_attr_destroy(&attr);
    return made;
}

void* Workers::start(void* thread) noexcept {
    const Thread& t = *static_cast<const Thread*>(thread);
    if (t.pool->haveCores_) ::sched_setaffinity(0, sizeof t.pool->cores_, &t.pool->cores_);
    if (t.index == 1) {
        t.pool->first();
    } else {
        t.pool->serve(t.index);
    }
    return nullptr;
}

// The others are made here, not by the caller, whose thread goes on to its
// work meanwhile: making a thread takes tens of microseconds. As many as the
// system gives.
void Workers::first() {
    for (unsigned i = 2; i < size_ && !(round_.load() & quit) && make(threads_[i]); ++i) ++made_;
    serve(1);
    for (unsigned i = 2; i < 2 + made_; ++i) ::pthread_join(threads_[i].id, nullptr);
}

void Workers::run(const std::function<void(unsigned)>& job) {
    job_ = &job;
    const std::uint32_t r = round_.load() + 2;
    open_.store(openFor(r));
    round_.store(r);
    job(0);
    // Closed to late threads; then the ones running it are waited for.
    for (std::uint32_t v = open_.load(); !open_.replace(v, v & countBits);) v = open_.load();
    open_.await([](std::uint32_t v) { return v == 0; });
}

void Workers::serve(unsigned i) {
    for (std::uint32_t seen = 0;;) {
        const std::uint32_t r = round_.await([seen](std::uint32_t v) { return v != seen; });
        if (r & quit) return;
        seen = r;
        // In while the job is open, and only for the round seen: a thread
        // that saw an earlier one comes back for this one.
        bool in = false;
        for (std::uint32_t v = open_.load();
             (v & ~countBits) == openFor(r) && !(in = open_.replace(v, v + 1));)
            v = open_.load();
        if (!in) continue;
        (*job_)(i);
        open_.decrement();
    }
}

}  // namespace rollup::cmd
