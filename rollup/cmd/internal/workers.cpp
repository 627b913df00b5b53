#include "rollup/cmd/internal/workers.hpp"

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
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&value_), FUTEX_WAKE_PRIVATE,
                  INT_MAX, nullptr, nullptr, 0);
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
}

Workers::Workers(unsigned threads) {
    if (threads > 1) threads_.reserve(threads - 1);
    try {
        for (unsigned i = 1; i < threads; ++i) threads_.emplace_back([this, i] { serve(i); });
    } catch (const std::system_error&) {
    }
}

Workers::~Workers() {
    round_.store(round_.load() | quit);
    for (auto& t : threads_) t.join();
}

void Workers::run(const std::function<void(unsigned)>& job) {
    job_ = &job;
    running_.store(static_cast<std::uint32_t>(threads_.size()));
    round_.store(round_.load() + 2);
    job(0);
    running_.await([](std::uint32_t left) { return left == 0; });
}

void Workers::serve(unsigned i) {
    for (std::uint32_t seen = 0;;) {
        const std::uint32_t r = round_.await([seen](std::uint32_t v) { return v != seen; });
        if (r & quit) return;
        seen = r;
        (*job_)(i);
        running_.decrement();
    }
}

}  // namespace rollup::cmd
