// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Counters and gauges. Each kind is a handle: copies share one metric, and a
/// default-made handle (or one made while its switch is off) is the no-op form,
/// on which every call is one branch and reads give zero.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "chainkit/metrics/detail/stripes.hpp"
#include "chainkit/metrics/exemplar.hpp"
#include "chainkit/metrics/metrics.hpp"

namespace chainkit::metrics {

/// A counter's count at one moment.
struct CHAINKIT_API CounterSnapshot {
    /// The count.
    std::int64_t Count = 0;
    /// Equal when the counts are.
    friend bool operator==(const CounterSnapshot&, const CounterSnapshot&) = default;
};

namespace detail {
/// A counter's count, with its exemplar and creation time beside it.
struct CHAINKIT_API CounterCore : StripedInt {
    ExemplarSlots exemplar{1};
    std::atomic<double> created{EpochSeconds()};
};
}  // namespace detail

/// A 64-bit integer count, striped: adds from many threads do not contend and
/// the total stays exact.
class CHAINKIT_API Counter {
public:
    /// The no-op counter.
    Counter() noexcept = default;

    /// Adds `n`; nothing on the no-op counter.
    void Inc(std::int64_t n = 1) const noexcept {
        if (c_) c_->add(n);
    }
    /// Takes `n` away; nothing on the no-op counter.
    void Dec(std::int64_t n = 1) const noexcept {
        if (c_) c_->add(-n);
    }
    /// `Inc(n)`, and `n` with `labels` (a trace id, say) kept as the
    /// counter's exemplar. The increment counts whatever `labels` are; labels
    /// that `NewExemplar` refuses give its error and leave the exemplar as it was.
    Error IncWithExemplar(std::int64_t n, Labels labels) const;
    /// The latest exemplar; none on the no-op counter or before the first.
    std::optional<Exemplar> LastExemplar() const;
    /// Back to zero; the creation time becomes now.
    void Clear() const noexcept;
    /// The total of all adds; 0 for the no-op counter.
    std::int64_t Count() const noexcept;
    /// The count now.
    CounterSnapshot Snapshot() const noexcept { return {Count()}; }
    /// When it was made or last cleared, in seconds since the Unix epoch; 0
    /// for the no-op counter.
    double Created() const noexcept;

    /// Whether this is a live counter, not the no-op one.
    bool Live() const noexcept { return c_ != nullptr; }
    /// The same metric?
    friend bool operator==(const Counter& a, const Counter& b) noexcept { return a.c_ == b.c_; }

    /// Over a metric made by the package (internal).
    explicit Counter(std::shared_ptr<detail::CounterCore> c) noexcept : c_(std::move(c)) {}

private:
    std::shared_ptr<detail::CounterCore> c_;
};

/// A live counter if `g`'s switch is on, else the no-op one.
[[nodiscard]] CHAINKIT_API Counter NewCounter(Gate g = Gate::Normal);

/// A gauge's value at one moment.
struct CHAINKIT_API GaugeSnapshot {
    /// The value.
    std::int64_t Value = 0;
    /// Equal when the values are.
    friend bool operator==(const GaugeSnapshot&, const GaugeSnapshot&) = default;
};

namespace detail {
struct alignas(lineSize) GaugeCell {
    std::atomic<std::int64_t> v{0};
};
struct alignas(lineSize) GaugeFloat64Cell {
    std::atomic<double> v{0};
};
}  // namespace detail

/// A 64-bit integer that is set, or moved up and down.
class CHAINKIT_API Gauge {
public:
    Gauge() noexcept = default;

    /// Sets the value to `v`.
    void Update(std::int64_t v) const noexcept {
        if (g_) g_->v.store(v, std::memory_order_relaxed);
    }
    /// Adds `n`.
    void Inc(std::int64_t n = 1) const noexcept {
        if (g_) g_->v.fetch_add(n, std::memory_order_relaxed);
    }
    /// Takes `n` away.
    void Dec(std::int64_t n = 1) const noexcept {
        if (g_) g_->v.fetch_sub(n, std::memory_order_relaxed);
    }
    /// The value; 0 for the no-op gauge.
    std::int64_t Value() const noexcept { return g_ ? g_->v.load(std::memory_order_relaxed) : 0; }
    /// The value now.
    GaugeSnapshot Snapshot() const noexcept { return {Value()}; }

    /// Whether this is a live gauge, not the no-op one.
    bool Live() const noexcept { return g_ != nullptr; }
    /// The same metric?
    friend bool operator==(const Gauge& a, const Gauge& b) noexcept { return a.g_ == b.g_; }

    /// Over a metric made by the package (internal).
    explicit Gauge(std::shared_ptr<detail::GaugeCell> g) noexcept : g_(std::move(g)) {}

private:
    std::shared_ptr<detail::GaugeCell> g_;
};

/// A live gauge if `g`'s switch is on, else the no-op one.
[[nodiscard]] CHAINKIT_API Gauge NewGauge(Gate g = Gate::Normal);

/// A floating-point gauge's value at one moment.
struct CHAINKIT_API GaugeFloat64Snapshot {
    /// The value.
    double Value = 0;
    /// Equal when the values are (so never for NaN).
    friend bool operator==(const GaugeFloat64Snapshot&, const GaugeFloat64Snapshot&) = default;
};

/// A floating-point gauge.
class CHAINKIT_API GaugeFloat64 {
public:
    GaugeFloat64() noexcept = default;

    /// Sets the value to `v`.
    void Update(double v) const noexcept {
        if (g_) g_->v.store(v, std::memory_order_relaxed);
    }
    /// Adds `d` (negative to take away) in one atomic step.
    void Add(double d) const noexcept {
        if (g_) g_->v.fetch_add(d, std::memory_order_relaxed);
    }
    /// The value; 0 for the no-op gauge.
    double Value() const noexcept { return g_ ? g_->v.load(std::memory_order_relaxed) : 0; }
    /// The value now.
    GaugeFloat64Snapshot Snapshot() const noexcept { return {Value()}; }

    /// Whether this is a live gauge, not the no-op one.
    bool Live() const noexcept { return g_ != nullptr; }
    /// The same metric?
    friend bool operator==(const GaugeFloat64& a, const GaugeFloat64& b) noexcept {
        return a.g_ == b.g_;
    }

    /// Over a metric made by the package (internal).
    explicit GaugeFloat64(std::shared_ptr<detail::GaugeFloat64Cell> g) noexcept
        : g_(std::move(g)) {}

private:
    std::shared_ptr<detail::GaugeFloat64Cell> g_;
};

/// A live floating-point gauge if `g`'s switch is on, else the no-op one.
[[nodiscard]] CHAINKIT_API GaugeFloat64 NewGaugeFloat64(Gate g = Gate::Normal);

}  // namespace chainkit::metrics
