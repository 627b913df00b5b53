#include "rollup/cmd/internal/workers.hpp"

#include <algorithm>
#include <climits>
#include <system_error>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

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

Workers::Workers(unsigned threads) : size_(std::max(threads, 1u)) {
    if (size_ == 1) return;
    try {
        first_ = std::thread([this] { first(); });
    } catch (const std::system_error&) {
    }
}

Workers::~Workers() {
    round_.store(round_.load() | quit);
    if (first_.joinable()) first_.join();
}

// The others are made here, not by the caller, whose thread goes on to its
// work meanwhile: making a thread takes tens of microseconds.
void Workers::first() {
    others_.reserve(size_ - 2);
    try {
        for (unsigned i = 2; i < size_ && !(round_.load() & quit); ++i)
            others_.emplace_back([this, i] { serve(i); });
    } catch (const std::system_error&) {
    }
    serve(1);
    for (auto& t : others_) t.join();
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
