// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Meters: a count of events and its rates, the mean rate since the meter was
/// made and the one-, five- and fifteen-minute exponentially weighted moving
/// averages that one arbiter thread moves every 5 seconds for all meters.

#include <cstdint>
#include <memory>
#include <utility>

#include "chainkit/metrics/detail/meter.hpp"
#include "chainkit/metrics/metrics.hpp"

namespace chainkit::metrics {

/// Rates are events per second.
struct CHAINKIT_API MeterSnapshot {
    /// Events marked so far.
    std::int64_t Count = 0;
    /// The one-, five- and fifteen-minute moving averages.
    ///@{
    double Rate1 = 0, Rate5 = 0, Rate15 = 0;
    ///@}
    /// Count over the seconds since the meter was made.
    double RateMean = 0;
    /// Equal when every field is.
    friend bool operator==(const MeterSnapshot&, const MeterSnapshot&) = default;
};

/// A count of events and its rates; a handle, as the counters are (see counter.hpp).
class CHAINKIT_API Meter {
public:
    /// The no-op meter.
    Meter() noexcept = default;

    /// Records `n` events; striped, so marks from many threads do not contend.
    void Mark(std::int64_t n = 1) const noexcept {
        if (m_) m_->mark(n);
    }
    /// Events marked so far; 0 for the no-op meter.
    std::int64_t Count() const noexcept { return m_ ? m_->count() : 0; }
    /// The one-minute moving average.
    double Rate1() const { return Snapshot().Rate1; }
    /// The five-minute moving average.
    double Rate5() const { return Snapshot().Rate5; }
    /// The fifteen-minute moving average.
    double Rate15() const { return Snapshot().Rate15; }
    /// The mean rate since the meter was made.
    double RateMean() const { return Snapshot().RateMean; }
    /// Count and rates read together.
    MeterSnapshot Snapshot() const;

    /// Whether this is a live meter, not the no-op one.
    bool Live() const noexcept { return m_ != nullptr; }
    /// The same metric?
    friend bool operator==(const Meter& a, const Meter& b) noexcept { return a.m_ == b.m_; }

    /// Over a meter made by the package (internal).
    explicit Meter(std::shared_ptr<detail::MeterCore> m) noexcept : m_(std::move(m)) {}

private:
    std::shared_ptr<detail::MeterCore> m_;
};

/// A live meter, ticked by the arbiter (whose thread starts with the first
/// live meter or timer), if `g`'s switch is on; else the no-op one.
[[nodiscard]] CHAINKIT_API Meter NewMeter(Gate g = Gate::Normal);

}  // namespace chainkit::metrics
