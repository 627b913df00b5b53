// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// A meter's state: the striped count that marks add to, and the rates that
/// the arbiter's ticks move.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "chainkit/metrics/detail/stripes.hpp"

namespace chainkit::metrics {
struct MeterSnapshot;
}

namespace chainkit::metrics::detail {

/// How often the arbiter ticks every meter.
inline constexpr std::chrono::seconds tickInterval{5};

/// An exponentially weighted moving average of a per-second rate, moved once a
/// tick: rate += alpha * (count / interval - rate), alpha = 1 - e^(-interval /
/// window); the first tick sets the rate outright.
struct CHAINKIT_API Ewma {
    double alpha;
    double rate = 0;
    bool started = false;
    void tick(std::int64_t count, double intervalSeconds) noexcept;
};

/// The alpha of a window of `minutes` for ticks of `tickInterval`.
CHAINKIT_API double ewmaAlpha(double minutes) noexcept;

class CHAINKIT_API MeterCore {
public:
    MeterCore();

    void mark(std::int64_t n) noexcept { count_.add(n); }
    std::int64_t count() const noexcept { return count_.sum(); }
    /// One tick: what was marked since the last tick goes into the three rates.
    void tick() noexcept;
    MeterSnapshot snapshot() const;

private:
    StripedInt count_;
    mutable std::mutex mu_;  // the rates, between ticks and snapshots
    std::int64_t ticked_ = 0;
    Ewma m1_, m5_, m15_;
    std::chrono::steady_clock::time_point start_;
};

/// Hands a meter to the arbiter, which starts its ticking thread with the
/// first one. The arbiter holds it weakly: a meter nothing else holds is
/// dropped at the next tick.
CHAINKIT_API void arbiterAdd(const std::shared_ptr<MeterCore>& m);

/// Ticks every meter the arbiter holds now, as its thread does every
/// `tickInterval`.
CHAINKIT_API void tickAll();

/// Whether the arbiter's thread runs.
CHAINKIT_API bool arbiterRunning() noexcept;

}  // namespace chainkit::metrics::detail
