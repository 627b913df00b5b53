// Meters and the arbiter that ticks them.

#include "chainkit/metrics/meter.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/lifetime/forever.hpp"

namespace chainkit::metrics {
namespace detail {

namespace {
constexpr double tickSeconds = std::chrono::duration<double>(tickInterval).count();
}

double ewmaAlpha(double minutes) noexcept {
    // The weight of one tick in an average over `minutes`. With ticks 5 seconds apart, one minute
    // gives 1 - exp(-5 / 60) = 0.080 and fifteen give 0.0055, so the longer average moves more
    // slowly.
    return 1 - std::exp(-tickSeconds / 60 / minutes);
}

void Ewma::tick(std::int64_t count, double intervalSeconds) noexcept {
    const double instant = static_cast<double>(count) / intervalSeconds;
    if (started) {
        rate += alpha * (instant - rate);
    } else {
        // The first tick sets the rate outright, so it need not climb from zero. Ten events in the
        // first 5 seconds give 2 per second; an empty second tick takes the one-minute rate to 2 -
        // 0.080 * 2 = 1.84.
        rate = instant;
        started = true;
    }
}

MeterCore::MeterCore()
    : m1_{ewmaAlpha(1)},
      m5_{ewmaAlpha(5)},
      m15_{ewmaAlpha(15)},
      start_(std::chrono::steady_clock::now()) {}

void MeterCore::tick() noexcept {
    const std::lock_guard lk(mu_);
    const std::int64_t now = count_.sum();
    const std::int64_t n = now - ticked_;
    // Keeps the sum that was read, not a fresh one: marks that arrive in between are left for the
    // next tick and not lost.
    ticked_ = now;
    m1_.tick(n, tickSeconds);
    m5_.tick(n, tickSeconds);
    m15_.tick(n, tickSeconds);
}

MeterSnapshot MeterCore::snapshot() const {
    const std::lock_guard lk(mu_);
    MeterSnapshot s;
    // The count is current, while the three averages stand where the last tick left them.
    s.Count = count_.sum();
    s.Rate1 = m1_.rate;
    s.Rate5 = m5_.rate;
    s.Rate15 = m15_.rate;
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    s.RateMean = secs > 0 ? static_cast<double>(s.Count) / secs : 0;
    return s;
}

namespace {

/// Made on the first live meter and never destroyed: meters made or dropped
/// during exit find it intact. Its thread is stopped and joined at exit.
struct Arbiter {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool stopping = false;
    // The process whose thread it is: a forked child has neither the thread
    // nor a say over `mu`, which the thread may have held at the fork.
    std::atomic<pid_t> owner = 0;
    std::vector<std::weak_ptr<MeterCore>> meters;
    std::thread thread;

    /// The meters still held elsewhere; drops the others. Under `mu`.
    std::vector<std::shared_ptr<MeterCore>> live() {
        std::vector<std::shared_ptr<MeterCore>> out;
        out.reserve(meters.size());
        // One pass both prunes and collects: a meter whose last owner is gone leaves the list
        // here.
        std::erase_if(meters, [&](const std::weak_ptr<MeterCore>& w) {
            std::shared_ptr<MeterCore> m = w.lock();
            if (!m) return true;
            out.push_back(std::move(m));
            return false;
        });
        return out;
    }

    void run() {
        std::unique_lock lk(mu);
        auto next = std::chrono::steady_clock::now() + tickInterval;
        while (!cv.wait_until(lk, next, [this] { return stopping; })) {
            // Steps from the planned time and not from now, so ticks that come late are made up
            // back to back. This matters because a tick counts as exactly one interval, however
            // much time has passed.
            next += tickInterval;
            const auto ms = live();
            // Meters are ticked without `mu`, so arbiterAdd need not wait; the shared pointers in
            // `ms` keep them alive meanwhile.
            lk.unlock();
            for (const auto& m : ms) m->tick();
            lk.lock();
        }
    }
};

constinit Forever<Arbiter> arbiterStore;

Arbiter& arbiter() {
    static Arbiter& a = arbiterStore.make();
    return a;
}

void stopArbiter() {
    Arbiter& a = arbiter();
    // A forked child inherits the exit handler, and must leave before it locks `mu` or joins a
    // thread it does not have.
    if (a.owner.load() != ::getpid()) return;
    {
        const std::lock_guard lk(a.mu);
        a.stopping = true;
    }
    a.cv.notify_all();
    if (a.thread.joinable()) a.thread.join();
}

}  // namespace

void arbiterAdd(const std::shared_ptr<MeterCore>& m) {
    Arbiter& a = arbiter();
    const std::lock_guard lk(a.mu);
    a.meters.push_back(m);
    // Once `stopping` is set, a meter made during exit is listed but starts no thread.
    if (!a.started && !a.stopping) {
        a.started = true;
        a.owner.store(::getpid());
        a.thread = std::thread([&a] { a.run(); });
        std::atexit(stopArbiter);
    }
}

void tickAll() {
    Arbiter& a = arbiter();
    std::vector<std::shared_ptr<MeterCore>> ms;
    {
        const std::lock_guard lk(a.mu);
        ms = a.live();
    }
    // Runs on the caller's thread and counts as a full interval, in addition to the arbiter's own
    // ticks.
    for (const auto& m : ms) m->tick();
}

bool arbiterRunning() noexcept {
    Arbiter& a = arbiter();
    const std::lock_guard lk(a.mu);
    return a.started && !a.stopping;
}

}  // namespace detail

MeterSnapshot Meter::Snapshot() const {
    return m_ ? m_->snapshot() : MeterSnapshot{};
}

Meter NewMeter(Gate g) {
    if (!Live(g)) return Meter();
    auto m = std::make_shared<detail::MeterCore>();
    // The arbiter keeps only a weak pointer, so the meter lives as long as the handles to it.
    detail::arbiterAdd(m);
    return Meter(std::move(m));
}

}  // namespace chainkit::metrics
