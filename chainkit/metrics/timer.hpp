// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Timers: a histogram of durations (in nanoseconds, over `ExpDecaySample()`)
/// and a meter of how often they happen.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "chainkit/metrics/histogram.hpp"
#include "chainkit/metrics/meter.hpp"
#include "chainkit/metrics/metrics.hpp"

namespace chainkit::metrics {

/// A timer at one moment.
struct CHAINKIT_API TimerSnapshot {
    HistogramSnapshot Durations;  ///< nanoseconds
    MeterSnapshot Rate;           ///< timings per second
};

namespace detail {
class TimerCore;
}

/// Durations and their rate; a handle, as the counters are (see counter.hpp).
class CHAINKIT_API Timer {
public:
    /// The clock it measures by: monotonic, so a clock change does not skew durations.
    using Clock = std::chrono::steady_clock;

    /// The no-op timer.
    Timer() noexcept = default;

    /// Records one duration; negative ones count as zero.
    void Update(std::chrono::nanoseconds d) const noexcept {
        if (t_) record(*t_, d.count());
    }
    /// Records the time from `start` to now.
    void UpdateSince(Clock::time_point start) const noexcept {
        if (t_) record(*t_, (Clock::now() - start).count());
    }

    /// Records the time from its making to `Stop` or its end, whichever comes
    /// first. It shares the timer, so it may outlive the handle it came from;
    /// a guard of the no-op timer reads no clock.
    class [[nodiscard]] Scope {
    public:
        /// Takes over the timing of the guard moved from, which then records nothing.
        Scope(Scope&&) noexcept = default;
        Scope& operator=(Scope&&) = delete;
        ~Scope() { Stop(); }
        /// Records the time since the guard was made, once; later calls do nothing.
        void Stop() noexcept {
            if (t_) {
                record(*t_, (Clock::now() - start_).count());
                t_.reset();
            }
        }

    private:
        friend class Timer;
        explicit Scope(const std::shared_ptr<detail::TimerCore>& t) noexcept
            : t_(t), start_(t_ ? Clock::now() : Clock::time_point{}) {}
        std::shared_ptr<detail::TimerCore> t_;
        Clock::time_point start_;
    };
    /// A guard that times the rest of the scope.
    Scope Start() const noexcept { return Scope(t_); }

    /// Calls `f` and records how long it took, also when it throws; returns
    /// what `f` returns.
    template <class F>
    decltype(auto) Time(F&& f) const {
        // This handle outlives the call, so the guard need not share it.
        struct Guard {
            const Timer& t;
            Clock::time_point start;
            ~Guard() {
                if (t.t_) record(*t.t_, (Clock::now() - start).count());
            }
        } g{*this, t_ ? Clock::now() : Clock::time_point{}};
        return std::forward<F>(f)();
    }

    /// Durations recorded so far.
    std::int64_t Count() const noexcept;
    /// The durations and the rate now.
    TimerSnapshot Snapshot() const;

    /// Whether this is a live timer, not the no-op one.
    bool Live() const noexcept { return t_ != nullptr; }
    /// The same metric?
    friend bool operator==(const Timer& a, const Timer& b) noexcept { return a.t_ == b.t_; }

    /// Over a timer made by the package (internal).
    explicit Timer(std::shared_ptr<detail::TimerCore> t) noexcept : t_(std::move(t)) {}

private:
    static void record(detail::TimerCore& t, std::int64_t ns) noexcept;
    std::shared_ptr<detail::TimerCore> t_;
};

/// A live timer if `g`'s switch is on (its meter ticked by the arbiter), else
/// the no-op one.
[[nodiscard]] CHAINKIT_API Timer NewTimer(Gate g = Gate::Normal);

}  // namespace chainkit::metrics
