// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Exemplars: one recent value of a counter's increments or of a bucket's
/// observations, with labels that lead elsewhere (a trace id, say) and the
/// moment it was recorded. They are kept beside a metric's counts, under a
/// lock of their own, so updates without one cost what they did.

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "chainkit/metrics/labels.hpp"
#include "chainkit/platform/error/error.hpp"

namespace chainkit::metrics {

/// A value with labels and the moment it was recorded; see above.
struct CHAINKIT_API Exemplar {
    metrics::Labels Labels;  ///< sorted by name, each name once
    /// The value recorded.
    double Value = 0;
    double Timestamp = 0;  ///< seconds since the Unix epoch, to the microsecond
    /// Equal when every field is.
    friend bool operator==(const Exemplar&, const Exemplar&) = default;
};

/// The most characters (code points) an exemplar's label names and values
/// may hold together; OpenMetrics allows no more.
inline constexpr std::size_t maxExemplarRunes = 128;

/// "metrics: exemplar labels must be at most 128 characters in all, with
/// nonempty names each given once"
CHAINKIT_API extern const FixedError ErrBadExemplar;

/// An exemplar of `value` recorded now, its labels sorted; `ErrBadExemplar`
/// for more than `maxExemplarRunes` characters, an empty name or a name
/// given twice.
[[nodiscard]] CHAINKIT_API std::pair<Exemplar, Error> NewExemplar(Labels labels, double value);

/// Seconds since the Unix epoch now, as exemplars and creation times give it.
CHAINKIT_API double EpochSeconds() noexcept;

namespace detail {

/// The latest exemplar of each of `n` slots (a counter has one, a bucketed
/// histogram one per bucket); nothing is allocated before the first.
class CHAINKIT_API ExemplarSlots {
public:
    explicit ExemplarSlots(std::size_t n) noexcept : n_(n) {}
    /// Keeps `e` in slot `i` (below `n`); on running out of memory the slot
    /// keeps what it held.
    void store(std::size_t i, Exemplar&& e) noexcept;
    /// Every slot, `n` of them, empty where none was stored.
    std::vector<std::optional<Exemplar>> load() const;

private:
    mutable std::mutex mu_;
    const std::size_t n_;
    std::vector<std::optional<Exemplar>> slots_;
};

}  // namespace detail
}  // namespace chainkit::metrics
