// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Registries: metrics by name (and labels), got or registered once and then
/// shared, visited in name order with their kind, labels and help text.
/// Child registries put a prefix in front of the names or add labels, and
/// register into their parent's store. Safe from any thread.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "chainkit/metrics/counter.hpp"
#include "chainkit/metrics/histogram.hpp"
#include "chainkit/metrics/labels.hpp"
#include "chainkit/metrics/meter.hpp"
#include "chainkit/metrics/metrics.hpp"
#include "chainkit/metrics/native.hpp"
#include "chainkit/metrics/timer.hpp"
#include "chainkit/platform/error/error.hpp"

namespace chainkit::metrics {

/// The kinds, in the order of the alternatives of `Metric` and `AnySnapshot`.
enum class Kind : unsigned char {
    Counter,          ///< a `Counter`
    Gauge,            ///< a `Gauge`
    GaugeFloat64,     ///< a `GaugeFloat64`
    Meter,            ///< a `Meter`
    Histogram,        ///< a `Histogram`
    BucketHistogram,  ///< a `BucketHistogram`
    Timer,            ///< a `Timer`
    NativeHistogram,  ///< a `NativeHistogram`
};

/// "counter", "gauge", "gauge_float64", "meter", "histogram",
/// "bucket_histogram", "timer", "native_histogram".
[[nodiscard]] CHAINKIT_API std::string_view KindName(Kind k) noexcept;

/// A metric of any kind, as a registry holds it.
using Metric = std::variant<Counter, Gauge, GaugeFloat64, Meter, Histogram, BucketHistogram, Timer,
                            NativeHistogram>;
/// A snapshot of any kind, in the same order.
using AnySnapshot =
    std::variant<CounterSnapshot, GaugeSnapshot, GaugeFloat64Snapshot, MeterSnapshot,
                 HistogramSnapshot, BucketSnapshot, TimerSnapshot, NativeSnapshot>;

/// The kind of the metric `m` holds.
inline Kind KindOf(const Metric& m) noexcept {
    return static_cast<Kind>(m.index());
}
/// The snapshot of `m`, of the alternative that matches its kind.
[[nodiscard]] CHAINKIT_API AnySnapshot SnapshotOf(const Metric& m);
/// Whether `m` collects (is not the no-op form of its kind).
CHAINKIT_API bool IsLive(const Metric& m) noexcept;

/// One registered metric as `Entries` and `Each` give it: everything an
/// exposition writer needs, owned by the entry.
struct CHAINKIT_API Entry {
    std::string Name;        ///< the full name, the prefixes of child registries in front
    metrics::Labels Labels;  ///< sorted by name
    std::string Help;        ///< set by `Describe` for the name; empty if never
    /// The metric itself, shared with the registry.
    metrics::Metric Metric;

    /// The metric's kind.
    metrics::Kind Kind() const noexcept { return KindOf(Metric); }
    /// The metric's snapshot now.
    AnySnapshot Snapshot() const { return SnapshotOf(Metric); }
};

/// The error for a name that another kind holds: "metric \"NAME\" is a KIND,
/// not a KIND". Names with labels are one family: all of one kind.
class CHAINKIT_API KindError final : public ErrorBase {
public:
    /// The error for `name`, held by a `has`, asked for as a `wanted`.
    KindError(std::string name, Kind has, Kind wanted)
        : Name(std::move(name)), Has(has), Wanted(wanted) {}
    /// The message above.
    std::string Error() const override;
    /// The full name.
    const std::string Name;
    /// The kind that holds the name, and the kind asked for.
    ///@{
    const Kind Has, Wanted;
    ///@}
};

/// `Register` of a name and labels that are taken: "duplicate metric \"NAME\"".
class CHAINKIT_API DuplicateError final : public ErrorBase {
public:
    /// The error for the full name `name`.
    explicit DuplicateError(std::string name) : Name(std::move(name)) {}
    /// The message above.
    std::string Error() const override;
    /// The full name.
    const std::string Name;
};

/// Registering a metric or label set that would be written, where metrics are
/// exposed, as one registered before (exposed.hpp): "metric \"a/b\" collides
/// with \"a.b\": both are written as a_b", "metric \"lc\"{a.b=\"1\"} collides
/// with \"lc\"{a_b=\"1\"}: both are written as lc_total{a_b=\"1\"}", or, for two
/// labels of one set, "metric \"lc\" label \"a.b\" collides with label
/// \"a_b\": both are written as a_b". `Name` is the one refused, `Other` the
/// one it meets, each as shown there.
class CHAINKIT_API CollisionError final : public ErrorBase {
public:
    /// The refused one, the one it meets, and the text both would write.
    CollisionError(std::string name, std::string other, std::string written)
        : Name(std::move(name)), Other(std::move(other)), Written(std::move(written)) {}
    std::string Error() const override;
    ///@{
    /// As the constructor was given them.
    const std::string Name, Other, Written;
    ///@}
};

/// "metric name is empty"
CHAINKIT_API extern const FixedError ErrEmptyName;

namespace detail {
class RegistryCore;
}

/// A handle on a store of metrics, or on none (the default); copies share the store.
/// Children made by `WithPrefix` and `WithLabels` register into the same store.
class CHAINKIT_API Registry {
public:
    /// No registry: registers nothing, visits nothing, allocates nothing.
    Registry() noexcept = default;

    /// The metric of `name` and this registry's labels: the one registered
    /// before, or a new one made and registered. A name held by another kind
    /// gives a `KindError`, a new one written as another a `CollisionError`,
    /// an empty name `ErrEmptyName`. While `g`'s switch is off, or on the
    /// empty default registry, the no-op metric and no error, and no store
    /// is looked at.
    [[nodiscard]] std::pair<Counter, Error> GetOrRegisterCounter(std::string_view name,
                                                                 Gate g = Gate::Normal) const;
    /// As GetOrRegisterCounter, for a gauge.
    [[nodiscard]] std::pair<Gauge, Error> GetOrRegisterGauge(std::string_view name,
                                                             Gate g = Gate::Normal) const;
    /// As GetOrRegisterCounter, for a floating-point gauge.
    [[nodiscard]] std::pair<GaugeFloat64, Error> GetOrRegisterGaugeFloat64(
        std::string_view name, Gate g = Gate::Normal) const;
    /// As GetOrRegisterCounter, for a meter.
    [[nodiscard]] std::pair<Meter, Error> GetOrRegisterMeter(std::string_view name,
                                                             Gate g = Gate::Normal) const;
    /// Over `ExpDecaySample()`.
    [[nodiscard]] std::pair<Histogram, Error> GetOrRegisterHistogram(std::string_view name,
                                                                     Gate g = Gate::Normal) const;
    /// Over `s` when made; a histogram registered before keeps its own sample.
    [[nodiscard]] std::pair<Histogram, Error> GetOrRegisterHistogram(std::string_view name,
                                                                     Sample s,
                                                                     Gate g = Gate::Normal) const;
    /// With `upperBounds` when made; one registered before keeps its own.
    [[nodiscard]] std::pair<BucketHistogram, Error> GetOrRegisterBucketHistogram(
        std::string_view name, std::vector<double> upperBounds, Gate g = Gate::Normal) const;
    /// As GetOrRegisterCounter, for a timer.
    [[nodiscard]] std::pair<Timer, Error> GetOrRegisterTimer(std::string_view name,
                                                             Gate g = Gate::Normal) const;
    /// With `o` when made; one registered before keeps its own.
    [[nodiscard]] std::pair<NativeHistogram, Error> GetOrRegisterNativeHistogram(
        std::string_view name, NativeOptions o = {}, Gate g = Gate::Normal) const;

    /// Registers `m` under `name`: `DuplicateError` if the name and labels are
    /// taken, `KindError` if another kind holds the name, `CollisionError` if
    /// it would be written as another. The no-op form of a
    /// kind is not registered (and is no error).
    Error Register(std::string_view name, Metric m) const;
    /// The metric of `name` and this registry's labels, if registered.
    std::optional<Metric> Get(std::string_view name) const;
    /// Removes the metric of `name` and this registry's labels; whether there
    /// was one.
    bool Unregister(std::string_view name) const;
    /// Sets the help text of the family `name` (all its labels).
    void Describe(std::string_view name, std::string help) const;

    /// This registry's metrics (for a child, those under its prefix and with
    /// its labels), sorted by full name and then labels; families are
    /// contiguous. A copy, so metrics may be registered meanwhile.
    std::vector<Entry> Entries() const;
    /// Calls `f(const Entry&)` for each of `Entries()`, in their order.
    template <class F>
    void Each(F&& f) const {
        for (const Entry& e : Entries()) f(e);
    }

    /// A child that puts `prefix` in front of every name it is given (after
    /// its own prefix), in the same store.
    Registry WithPrefix(std::string_view prefix) const;
    /// A child whose metrics carry `labels` as well as this registry's (a
    /// label of the same name replaces this registry's), in the same store.
    [[nodiscard]] Registry WithLabels(Labels labels) const;

    /// The prefix put in front of every name, empty for a root registry.
    const std::string& Prefix() const noexcept { return prefix_; }
    /// The labels every metric of this registry carries, sorted by name.
    const metrics::Labels& GetLabels() const noexcept { return labels_; }
    /// Whether this is a registry, not the empty default.
    bool Valid() const noexcept { return core_ != nullptr; }

    /// Over a store made by the package (internal).
    explicit Registry(std::shared_ptr<detail::RegistryCore> core) noexcept
        : core_(std::move(core)) {}

private:
    template <class M, class Make>
    std::pair<M, Error> getOrRegister(std::string_view name, Gate g, Make&& make) const;

    std::shared_ptr<detail::RegistryCore> core_;
    std::string prefix_;
    metrics::Labels labels_;
};

/// A new, empty registry.
[[nodiscard]] CHAINKIT_API Registry NewRegistry();

/// The process's registry, made on the first call (so a program that never
/// asks for it pays nothing).
CHAINKIT_API const Registry& DefaultRegistry();

/// Get-or-register in `DefaultRegistry()`; while `g`'s switch is off the
/// no-op metric, without making the default registry.
[[nodiscard]] CHAINKIT_API std::pair<Counter, Error> GetOrRegisterCounter(std::string_view name,
                                                                          Gate g = Gate::Normal);
/// The same in `DefaultRegistry()`, for a gauge.
[[nodiscard]] CHAINKIT_API std::pair<Gauge, Error> GetOrRegisterGauge(std::string_view name,
                                                                      Gate g = Gate::Normal);
/// The same in `DefaultRegistry()`, for a floating-point gauge.
[[nodiscard]] CHAINKIT_API std::pair<GaugeFloat64, Error> GetOrRegisterGaugeFloat64(
    std::string_view name, Gate g = Gate::Normal);
/// The same in `DefaultRegistry()`, for a meter.
[[nodiscard]] CHAINKIT_API std::pair<Meter, Error> GetOrRegisterMeter(std::string_view name,
                                                                      Gate g = Gate::Normal);
/// The same in `DefaultRegistry()`, for a histogram over `ExpDecaySample()`.
[[nodiscard]] CHAINKIT_API std::pair<Histogram, Error> GetOrRegisterHistogram(
    std::string_view name, Gate g = Gate::Normal);
/// The same in `DefaultRegistry()`, for a bucket histogram.
[[nodiscard]] CHAINKIT_API std::pair<BucketHistogram, Error> GetOrRegisterBucketHistogram(
    std::string_view name, std::vector<double> upperBounds, Gate g = Gate::Normal);
/// The same in `DefaultRegistry()`, for a timer.
[[nodiscard]] CHAINKIT_API std::pair<Timer, Error> GetOrRegisterTimer(std::string_view name,
                                                                      Gate g = Gate::Normal);
/// The same in `DefaultRegistry()`, for a native histogram.
[[nodiscard]] CHAINKIT_API std::pair<NativeHistogram, Error> GetOrRegisterNativeHistogram(
    std::string_view name, NativeOptions o = {}, Gate g = Gate::Normal);

}  // namespace chainkit::metrics
